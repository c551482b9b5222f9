// The live view's ends that meet what objrun does not control: the request
// line a client of the control socket sends, and the names and counts the
// tables show (paths from the boot file, counts from the objects' pages,
// and the tables the objects publish, read from pages of any bytes).
//
// Properties: a request line is taken only when its words are those of the
// line RequestLine makes for what it was taken as; whatever the names,
// counts and pages, reading a page stays within it and within its bounds
// (no more than MaxColumns columns of at most MaxWidth cells, only rows
// that fit), the JSON document and the text tables are well-formed UTF-8
// without a control character (C0, DEL or C1) but the text's line ends.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "objrun/status_tables.h"
#include "platform/transport/table_page.h"

namespace {

// Whether `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
bool WellFormedUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xc2 && lead <= 0xdf ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) return false;
    uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) return false;
      point = point << 6 | (next & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    at += length;
  }
  return true;
}

// No C0 control but the line end, no DEL, and no C1 control (U+0080 -
// U+009F, in UTF-8 a C2 and a byte of 80 - 9F).
bool ControlFree(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

std::string Name(fuzz::Input* in) {
  std::vector<uint8_t> bytes = in->Bytes(in->Below(24));
  return std::string(bytes.begin(), bytes.end());
}

counters::Checked Count(fuzz::Input* in) { return counters::Checked{in->Word(), in->Bit()}; }

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void Request(fuzz::Input* in) {
  std::vector<uint8_t> bytes = in->Bytes(64);
  std::string line(bytes.begin(), bytes.end());
  status::Request request;
  if (!status::ParseRequest(line, &request)) return;
  // Taken: the words of the one line that asks for it, and that line is
  // read back as the same request.
  std::string canonical = status::RequestLine(request);
  FUZZ_CHECK(Words(line) == Words(canonical));
  status::Request again;
  again.json = !request.json;
  FUZZ_CHECK(status::ParseRequest(canonical, &again));
  FUZZ_CHECK(again.table == request.table && again.json == request.json &&
             again.all == request.all && again.published == request.published &&
             again.publisher == request.publisher);
}

void Tables(fuzz::Input* in) {
  status::Snapshot snapshot;
  for (uint32_t n = in->Below(3); n > 0; --n) {
    status::ObjectRow row;
    row.id = in->Byte();
    row.name = Name(in);
    row.pid = static_cast<int32_t>(in->Word());
    row.state = in->Bit() ? "running" : "killed";
    row.counted = in->Bit();
    row.counts =
        counters::ObjectView{Count(in), Count(in), Count(in), Count(in), Count(in), Count(in)};
    for (uint32_t p = in->Below(3); p > 0; --p) row.services.push_back(Name(in));
    snapshot.objects.push_back(row);
  }
  for (uint32_t n = in->Below(3); n > 0; --n) {
    status::ConnectionRow row{Name(in), Name(in), {}};
    row.counts.used = in->Bit();
    row.counts.ready = Count(in);
    row.counts.queued = Count(in);
    row.counts.sent = Count(in);
    row.counts.skipped = Count(in);
    row.counts.dropped = Count(in);
    snapshot.connections.push_back(row);
  }
  for (uint32_t n = in->Below(3); n > 0; --n) {
    status::RegionRow row{in->Byte(), in->Word(), in->Byte(), in->Bit(), {}, {}};
    for (uint32_t h = in->Below(4); h > 0; --h) row.holders.push_back(in->Byte());
    snapshot.regions.push_back(row);
  }
  for (uint32_t n = in->Below(3); n > 0; --n) {
    snapshot.lost.push_back(status::LostRow{
        in->Byte(), in->Bit(), {in->Word(), static_cast<int32_t>(in->Word())}, Count(in)});
  }
  for (uint32_t n = in->Below(3); n > 0; --n) {
    // A page of any bytes, as long as the fuzzer likes up to a whole page.
    std::vector<uint8_t> bytes = in->Bytes(in->Below(tables::PageBytes / 4 + 1) * 4);
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    if (words.size() > 0 && in->Bit()) words[0] = tables::Magic;  // laid out, in a way
    tables::ReadTable table = tables::Read(words.data(), words.size() * 4);
    FUZZ_CHECK(table.columns.size() <= tables::MaxColumns);
    size_t cells = 0;
    for (const tables::ReadColumn& column : table.columns) {
      FUZZ_CHECK(column.width >= 1 && column.width <= tables::MaxWidth);
      cells += column.width;
    }
    FUZZ_CHECK(table.rows.size() * cells * 4 + sizeof(tables::PageHeader) <=
               std::max(words.size() * 4, sizeof(tables::PageHeader)));
    snapshot.published.push_back({in->Byte(), table});
  }
  status::LabelRegions(&snapshot);
  status::Request all;
  all.json = true;
  std::string json = status::Render(snapshot, all);
  FUZZ_CHECK(WellFormedUtf8(json));
  FUZZ_CHECK(ControlFree(json));
  all.json = false;
  all.all = in->Bit();
  std::string text = status::Render(snapshot, all);
  FUZZ_CHECK(WellFormedUtf8(text));
  FUZZ_CHECK(ControlFree(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.Bit()) {
    Request(&in);
  } else {
    Tables(&in);
  }
  return 0;
}
