// objrun's live view for Prometheus (objrun --metrics [ADDRESS:]PORT): the
// Snapshot that the status tables render, as the text exposition format
// (version 0.0.4) that a Prometheus server scrapes at /metrics.
//
// Every family has its "# HELP" and "# TYPE" lines, also when it has no
// sample; what only grows is a counter (its name ends in "_total"),
// the rest gauges. A value that objrun does not believe (beyond its bound,
// "?" in the view) or that was not reported ("-") has no sample: a
// dashboard sees a gap, never a made-up number.
//
// Label values are what the view shows (status::Shown: printable
// characters only, whatever an object named itself), with the format's
// escapes for a backslash, a double quote and a newline on top.
#ifndef OBJRUN_METRICS_H_
#define OBJRUN_METRICS_H_

#include <string>

#include "objrun/status_tables.h"

namespace metrics {

// The Content-Type of the text.
extern const char ContentType[];

// The text of `snapshot`: objects, connections, regions by creator and the
// registry of every table titled "registry", each with its publisher.
std::string Exposition(const status::Snapshot& snapshot);

// A label value as the text carries it, quotes excluded: `bytes` as the
// view shows it, then the exposition format's escapes.
std::string LabelValue(const std::string& bytes);

// Where --metrics listens: "[ADDRESS:]PORT", ADDRESS an IPv4 address or an
// IPv6 one in brackets ("[::1]:9464"), 127.0.0.1 when there is none; PORT
// 0 to 65535 (0: one the system picks). False for anything else.
struct Address {
  std::string host;  // numeric, without brackets
  int port = -1;
};
bool ParseAddress(const std::string& text, Address* address);
// "127.0.0.1:9464", "[::1]:9464".
std::string AddressText(const Address& address);

}  // namespace metrics

#endif  // OBJRUN_METRICS_H_
