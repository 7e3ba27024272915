#include "updater/updater.hpp"

#include "base/blocking_call.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "control/operations.hpp"
#include "platform/os_arch.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mv {
namespace {

// More than any build of the client; a larger answer is not one.
constexpr std::size_t kMaxDownload = 256u << 20;

struct FileHash {
  std::string hex;
  std::optional<std::string> openError, readError;
};

FileHash HashFile(const std::filesystem::path& path) {
  FileHash out;
  auto sysError = [&](const char* op) {
    return Sprintf("%s %s: %s", op, path.string(), std::strerror(errno));
  };
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.string().c_str(), "rb"), std::fclose);
  if (!f) {
    out.openError = sysError("open");
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    out.readError = "sha256: cannot start the digest";
    return out;
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(f.get())) {
        out.readError = sysError("read");
        return out;
      }
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  out.hex = HexEncode({digest, len});
  return out;
}

std::string Bytes(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

Updater::Updater(Executor ex, std::string initialVersion_, RsaPublicKey pubKey_, http::Url url_,
                 RoundTripperList rtList_, std::filesystem::path filePath_, UpdateSchedule schedule)
    : initialVersion(std::move(initialVersion_)),
      interval(schedule.interval),
      pubKey(std::move(pubKey_)),
      url(std::move(url_)),
      filePath(std::move(filePath_)),
      rtList(std::move(rtList_)),
      schedule_(schedule),
      stopCh(ex, 10),
      queryCh(ex, 0) {}

awaitable<void> Updater::Run() {
  Log("start updater");
  auto ex = co_await asio::this_coro::executor;
  std::string version = initialVersion;
  TimePoint due = Clock::now() + schedule_.first;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_at(due);
    // All three are waited for once the first is in, and every result is looked at: a
    // query or stop taken from its queue in the same turn as the timer is not lost.
    auto stopped = asio::co_spawn(ex, stopCh.Recv(), asio::deferred);
    auto queried = asio::co_spawn(ex, queryCh.Recv(), asio::deferred);
    auto rang = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(stopped), std::move(queried), std::move(rang));
    auto [order, stopErr, stop, queryErr, query, timerErr] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (query && *query) {
      std::string answer = version;  // TrySend moves from what it is given
      (*query)->TrySend(answer);
    }
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if ((stop && *stop) || cancelled != asio::cancellation_type::none) break;
    if (timerErr) continue;  // another wait ended first; the same deadline stands
    auto [newVersion, end] = co_await update(version);
    if (newVersion != version) Log("version update [%s -> %s]", version, newVersion);
    due = Clock::now() + pauseAfter(end);
    version = std::move(newVersion);
  }
  queryCh.Close();  // later queries learn that nobody answers
}

awaitable<void> Updater::Stop() {
  Log("stop updater");
  co_await stopCh.Send(true);
}

awaitable<std::optional<std::string>> Updater::Version() {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<Chan<std::string>>(ex, 1);
  const bool asked = co_await queryCh.Send(reply);
  if (!asked) co_return std::nullopt;
  auto version = co_await reply->Recv();
  co_return version;
}

awaitable<Result<std::string>> Updater::checksum() {
  Log("file path: %s", filePath.string());
  auto hash = [path = filePath] { return HashFile(path); };
  FileHash h = co_await BlockingCall(files_, std::move(hash));
  if (h.openError) {
    Log("fail to open file: %s", *h.openError);
    co_return Fail(Error::Other(*h.openError));
  }
  if (h.readError) {
    Log("fail to read file: %s", *h.readError);
    co_return Fail(Error::Other(*h.readError));
  }
  co_return std::move(h.hex);
}

awaitable<std::pair<std::optional<autoupdate::Result>, bool>> Updater::check(std::string version) {
  auto sum = co_await checksum();
  if (!sum) co_return std::pair{std::nullopt, false};
  autoupdate::Params params;
  params.AppVersion = std::move(version);
  // What this build is, so that a service never offers it another system's executable.
  params.OS = platform::OSName();
  params.Arch = platform::ArchName();
  params.Checksum = std::move(*sum);
  auto answer = co_await ctrl::CheckUpdate(url, rtList, std::move(params));
  co_return std::pair{std::move(answer.result), answer.ok};
}

Result<update::ApplyOptions> Updater::options(const autoupdate::Result& result) const {
  auto sum = HexDecode(result.Checksum);
  if (!sum) return Fail(Error::Other("checksum is not hexadecimal: " + result.Checksum));
  auto sig = HexDecode(result.Signature);
  if (!sig) return Fail(Error::Other("signature is not hexadecimal"));
  update::ApplyOptions opt;
  opt.TargetPath = filePath;
  opt.Checksum = Bytes(*sum);
  opt.PublicKey = pubKey;
  opt.Signature = Bytes(*sig);
  opt.Bsdiff = result.PatchType == "bsdiff";
  return opt;
}

Duration Updater::pauseAfter(CycleEnd end) const {
  switch (end) {
    case CycleEnd::good: return interval;
    case CycleEnd::failed: return schedule_.retry;
    case CycleEnd::cannotInstall: return schedule_.cannotInstall;
  }
  return schedule_.retry;
}

awaitable<std::pair<std::string, Updater::CycleEnd>> Updater::update(std::string version) {
  auto [result, ok] = co_await check(version);
  if (!result) co_return std::pair{std::move(version), ok ? CycleEnd::good : CycleEnd::failed};
  // Asked before the download, which would otherwise be fetched whole, in vain, at every
  // retry.
  auto probe = [path = filePath] { return update::CheckInstallable(path); };
  auto installable = co_await BlockingCall(files_, std::move(probe));
  if (!installable) {
    Log("updates are off: %s cannot be replaced: %v", filePath.string(), installable.error());
    co_return std::pair{std::move(version), CycleEnd::cannotInstall};
  }
  const std::string address = result->PatchType.empty() ? result->Url : result->PatchUrl;
  Log("download update from: %s", address);
  for (const auto& rt : rtList) {
    auto req = http::Request::New("GET", address);
    if (!req) {
      Log("fail to get patch: %v", req.error());
      break;
    }
    req->header.set("Accept-Encoding", "gzip");
    req->deadline = Clock::now() + schedule_.download;
    auto resp = co_await rt->RoundTrip(*req);
    if (!resp) {
      Log("fail to get patch: %v", resp.error());
      continue;
    }
    Log("applying patch");
    auto applied = co_await apply(*resp, *result);
    resp->body->Close();
    if (applied) co_return std::pair{result->Version, CycleEnd::good};
    Log("error to apply patch: %s", applied.error().err);
    if (applied.error().rollback) Log("failed to rollback from bad update: %v", *applied.error().rollback);
    break;  // the answer came and was bad: another front would serve the same
  }
  co_return std::pair{std::move(version), CycleEnd::failed};
}

awaitable<std::expected<void, update::ApplyError>> Updater::apply(http::Response& resp,
                                                                  const autoupdate::Result& result) {
  auto opt = options(result);
  if (!opt) co_return std::unexpected(update::ApplyError{opt.error(), std::nullopt});
  auto body = co_await resp.body->ReadAll(kMaxDownload);
  if (!body) co_return std::unexpected(update::ApplyError{body.error(), std::nullopt});
  auto work = [&download = *body, &o = *opt] { return update::Apply(download, o); };
  co_return co_await BlockingCall(files_, std::move(work));
}

}  // namespace mv
