// The client over a resource archive read from a file: `client_with_archive ARCHIVE [options]`.
// Lets tests start the real client with a damaged or test archive without a hidden option
// in the product. MV_TEST_UPDATE_SCHEDULE="FIRST,INTERVAL,RETRY" (milliseconds) shortens the
// updater's periods, MV_TEST_MEEK_RETRY="FIRST,MAX" (milliseconds) the waits between the
// backend's tries to leave meek, MV_TEST_CONNECT_RETRY="FIRST,MAX" (milliseconds) those
// between its tries to connect after a failure.
#include "app/mv_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

mv::ClientTimes TimesFromEnvironment() {
  mv::ClientTimes times;
  const char* schedule = std::getenv("MV_TEST_UPDATE_SCHEDULE");
  long first = 0, interval = 0, retry = 0;
  if (schedule && std::sscanf(schedule, "%ld,%ld,%ld", &first, &interval, &retry) == 3) {
    times.update.first = std::chrono::milliseconds(first);
    times.update.interval = std::chrono::milliseconds(interval);
    times.update.retry = std::chrono::milliseconds(retry);
  }
  const char* meekRetry = std::getenv("MV_TEST_MEEK_RETRY");
  long firstRetry = 0, maxRetry = 0;
  if (meekRetry && std::sscanf(meekRetry, "%ld,%ld", &firstRetry, &maxRetry) == 2) {
    times.fasterTransport.firstRetry = std::chrono::milliseconds(firstRetry);
    times.fasterTransport.maxRetry = std::chrono::milliseconds(maxRetry);
  }
  const char* connectRetry = std::getenv("MV_TEST_CONNECT_RETRY");
  long firstConnect = 0, maxConnect = 0;
  if (connectRetry && std::sscanf(connectRetry, "%ld,%ld", &firstConnect, &maxConnect) == 2) {
    times.connectRetry.first = std::chrono::milliseconds(firstConnect);
    times.connectRetry.max = std::chrono::milliseconds(maxConnect);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [client options]\n", argv[0]);
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  static std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  argv[1] = argv[0];
  return mv::ClientMain(argc - 1, argv + 1, std::as_bytes(std::span(bytes)), TimesFromEnvironment());
}
