#include "refservice/cli.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

namespace mv::refsvc {
namespace {

using Setter = std::function<Result<void>(ServiceOptions&, const std::string&)>;

// `name` is written without the leading dashes, `value` is only the placeholder shown in the usage
// text, and `set` either stores the value or returns an error that lacks the option's name, which
// the parser adds.
struct Option {
  const char* name;
  const char* value;
  const char* help;
  Setter set;
};

// The pointer to member says which string to fill, so one function serves all plain text options.
// Any text is accepted, even an empty one, and a repeated option replaces the earlier value.
Setter Text(std::string ServiceOptions::*field) {
  return [field](ServiceOptions& o, const std::string& v) -> Result<void> {
    o.*field = v;
    return {};
  };
}

Result<std::int64_t> Seconds(const std::string& v) {
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so the end pointer is compared too:
  // "60" passes, "60s" stops after two characters and is refused. Empty text sets `ec`, "-5"
  // parses but fails the sign test, and the upper limit is 2147483647.
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0 || n > INT32_MAX)
    return Fail(Error::Other("want a number of seconds, got " + v));
  return n;
}

Setter Duration(std::chrono::seconds ServiceOptions::*field) {
  return [field](ServiceOptions& o, const std::string& v) -> Result<void> {
    auto n = Seconds(v);
    if (!n) return Fail(n.error());
    o.*field = std::chrono::seconds(*n);
    return {};
  };
}

// The same as Duration, for fields one level down in `accounts`; a pointer to member of
// ServiceOptions cannot name those.
Setter AccountDuration(std::chrono::seconds AccountOptions::*field) {
  return [field](ServiceOptions& o, const std::string& v) -> Result<void> {
    auto n = Seconds(v);
    if (!n) return Fail(n.error());
    o.accounts.*field = std::chrono::seconds(*n);
    return {};
  };
}

const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"deployment", "DIR", "the deployment's keys and certificates (required)",
       Text(&ServiceOptions::deploymentDir)},
      {"state", "DIR", "where devices, users and payments are kept (required)",
       Text(&ServiceOptions::stateDir)},
      {"front", "ADDR", "a front's listening address; repeat for more (default 127.0.0.1:18443 and :18444)",
       [](ServiceOptions& o, const std::string& v) -> Result<void> {
         o.fronts.push_back(v);
         return {};
       }},
      {"front-fail", "INDEX=STATUS|drop", "make front INDEX answer STATUS or drop connections",
       [](ServiceOptions& o, const std::string& v) -> Result<void> {
         auto eq = v.find('=');
         std::size_t index = 0;
         auto [ptr, ec] = std::from_chars(v.data(), v.data() + (eq == std::string::npos ? 0 : eq), index);
         if (eq == std::string::npos || ec != std::errc() || ptr != v.data() + eq)
           return Fail(Error::Other("want INDEX=STATUS or INDEX=drop, got " + v));
         auto fault = FrontFault::Parse(std::string_view(v).substr(eq + 1));
         if (!fault) return Fail(fault.error());
         o.frontFaults[index] = *fault;
         return {};
       }},
      {"origin", "NAME=HOST:PORT", "where the proxies connect for NAME (\"*\": any name; HOST:PORT "
                                   "\"origin\": the built-in origin); repeatable",
       [](ServiceOptions& o, const std::string& v) -> Result<void> {
         OriginMap check;
         if (auto r = check.Add(v); !r) return r;
         o.origins.push_back(v);
         return {};
       }},
      {"origin-listen", "ADDR", "the built-in origin server (default 127.0.0.1:18080)",
       Text(&ServiceOptions::originListen)},
      {"proxy-listen", "IP", "the address the proxy listeners bind and the proxy list names "
                             "(default 127.0.0.1; the proxy certificate must name it)",
       [](ServiceOptions& o, const std::string& v) -> Result<void> {
         boost::system::error_code ec;
         (void)boost::asio::ip::make_address(v, ec);
         if (ec) return Fail(Error::Other("want an IP address, got " + v));
         o.proxyListen = v;
         return {};
       }},
      {"api-host", "HOST", "Host of the control API (default api.moravel.test)",
       Text(&ServiceOptions::apiHost)},
      {"meek-host", "HOST", "Host of the meek server (default meek.moravel.test)",
       Text(&ServiceOptions::meekHost)},
      {"update-host", "HOST", "Host of the update files (default update.moravel.test)",
       Text(&ServiceOptions::updateHost)},
      {"pay-host", "HOST", "Host of the payment pages (default localhost)",
       Text(&ServiceOptions::payHost)},
      {"pay-listen", "ADDR", "also serve the payment pages over plain HTTP here, and send Alipay payers here",
       Text(&ServiceOptions::payListen)},
      {"update-file", "PATH", "offer this build to update checks", Text(&ServiceOptions::updateFile)},
      {"update-version", "V", "the version of --update-file", Text(&ServiceOptions::updateVersion)},
      {"update-base", "PATH", "also offer a bsdiff patch from this older build",
       Text(&ServiceOptions::updateBase)},
      {"update-tamper", "KIND", "spoil the update on offer: checksum, signature, empty-signature or missing",
       Text(&ServiceOptions::updateTamper)},
      {"stripe-key", "KEY", "the publishable payment key handed out", Text(&ServiceOptions::stripeKey)},
      {"plans", "FILE", "JSON list of plans (default: 1 month, 3 months, 1 year)",
       Text(&ServiceOptions::plansFile)},
      {"device-credit", "SECONDS", "credit of a new device (default 86400)",
       AccountDuration(&AccountOptions::deviceCredit)},
      {"user-credit", "SECONDS", "credit of a new user (default 604800)",
       AccountDuration(&AccountOptions::userCredit)},
      {"referral-bonus", "SECONDS", "bonus for both sides of a referral (default 604800)",
       Duration(&ServiceOptions::referralBonus)},
  };
  return options;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string text = "usage: " + program + " --deployment DIR --state DIR [options]\n";
  for (const auto& o : Options())
    text += std::string("  --") + o.name + " " + o.value + "\n      " + o.help + "\n";
  return text;
}

// `args` must not include the program name, which would be refused as an unexpected argument.
// Parsing stops at the first error. Help counts only where an option is expected: in "--state
// --help" the second word is the value of --state.
Result<ServiceOptions> ParseCommandLine(std::span<const std::string> args) {
  ServiceOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return Fail(Error::NotFound("help"));
    if (!arg.starts_with("--")) return Fail(Error::Other("unexpected argument " + std::string(arg)));
    arg.remove_prefix(2);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--origin=a=b:1" gives the name "origin" and the value
    // "a=b:1". The value is cut out before `arg` is shortened, since both come from the same view.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const auto& options = Options();
    auto o = std::find_if(options.begin(), options.end(), [&](const Option& x) { return arg == x.name; });
    if (o == options.end()) return Fail(Error::Other("unknown option --" + std::string(arg)));
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Error::Other("--" + std::string(arg) + " needs a value"));
      // Takes the next argument whatever it looks like, and the increment keeps the loop from
      // reading it again as an option. `arg` still views the earlier string, so the message below
      // names the right option.
      value = args[++i];
    }
    if (auto r = o->set(out, value); !r) return Fail(r.error().Wrap("--" + std::string(arg) + ": "));
  }
  // Checked after the loop because options may come in any order. An empty value counts as
  // missing, so "--state=" fails here too.
  if (out.deploymentDir.empty()) return Fail(Error::Other("--deployment is required"));
  if (out.stateDir.empty()) return Fail(Error::Other("--state is required"));
  return out;
}

}  // namespace mv::refsvc
