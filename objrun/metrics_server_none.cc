// objrun without cpp-httplib (the -m32 build, or a machine without the
// library): --metrics is refused with the reason the build gives.
#include "objrun/metrics_server.h"

#ifndef SMM_METRICS_WHY
#define SMM_METRICS_WHY "this objrun was built without cpp-httplib"
#endif

struct MetricsServer::State {};

bool MetricsServer::Built(std::string* why) {
  *why = SMM_METRICS_WHY;
  return false;
}

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() = default;

bool MetricsServer::Open(const metrics::Address&, int, metrics::Address*, std::string* error) {
  Built(error);
  return false;
}

void MetricsServer::Serve(const std::function<std::string()>&) {}

void MetricsServer::Close() {}
