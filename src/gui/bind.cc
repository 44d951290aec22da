/*
 * Lets a page call C++ methods by name with JSON text. The constructor registers one handler per
 * method under its object's name; Call finds the handler, parses the arguments and runs it, and
 * the handler checks the count, decodes each argument, calls the method and turns the outcome into
 * JSON. Handlers keep references to the API and its Onboarding, so both must outlive the Bindings.
 */
#include "gui/bind.h"

#include <tuple>
#include <type_traits>
#include <utility>

#include "jsonio/codec.h"

namespace yeld::gui {

namespace {

// Searches at any depth, so a null inside a list, as in [["a", null]], is found as well as a bare
// one.
bool holdsNull(const jsonio::Value& v) {
  switch (v.type()) {
    case jsonio::Type::kNull:
      return true;
    case jsonio::Type::kArray:
      for (const auto& item : v.items()) {
        if (holdsNull(item)) return true;
      }
      return false;
    case jsonio::Type::kObject:
      for (const auto& m : v.members()) {
        if (holdsNull(m.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

template <class T>
Error decodeArg(std::string_view method, size_t index, const jsonio::Value& v, T& out) {
  // Checked ahead of decoding so that null gets its own message. Messages count arguments from 1,
  // while index starts at 0.
  if (holdsNull(v)) return Errorf("{}: argument {} must not be null", method, index + 1);
  if (Error err = jsonio::Decode(v, out, jsonio::DecodeOptions{.strict = true})) {
    return Errorf("{}: argument {}: {}", method, index + 1, err.Message());
  }
  return Error();
}

// Marshals a method's value, or passes its error on unchanged.
template <class T>
Result<std::string> reply(Result<T> r) {
  if (!r) return Fail(r.error());
  return jsonio::Marshal(*r);
}

// Chosen for methods that return a bare Error: success has no value to send, so the page receives
// JSON null.
Result<std::string> reply(Error err) {
  if (err) return Fail(err);
  return std::string("null");
}

// The parameter types are deduced from the member pointer, so a changed method signature changes
// the expected arguments without any edit here.
template <class C, class R, class... Args>
Bindings::Handler bindMethod(C& api, std::string name, R (C::*fn)(Args...)) {
  return [&api, name = std::move(name), fn](const std::vector<jsonio::Value>& args)
             -> Result<std::string> {
    if (args.size() != sizeof...(Args)) {
      return Fail(Errorf("{} takes {} argument(s), got {}", name, sizeof...(Args), args.size()));
    }
    // decay drops const and references, so the tuple owns the values that the method's reference
    // parameters will bind to. Each type must be default constructible.
    std::tuple<std::decay_t<Args>...> decoded;
    Error err;
    // The comma fold runs from left to right and skips the rest once err is set, so the first bad
    // argument is the one reported.
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((err ? void() : void(err = decodeArg(name, I, args[I], std::get<I>(decoded)))), ...);
    }(std::index_sequence_for<Args...>{});
    if (err) return Fail(err);
    return reply(std::apply([&](auto&... a) { return (api.*fn)(a...); }, decoded));
  };
}

}  // namespace

void Bindings::Add(std::string object, std::string method, Handler handler) {
  // Adding the same pair again replaces the earlier handler.
  objects_[object][method] = std::move(handler);
}

Bindings::Bindings(API& api) {
// The bound name and the member pointer come from the same word, so they cannot drift apart. An
// overloaded method would make &API::name ambiguous.
#define YELD_BIND(name) Add("API", #name, bindMethod(api, #name, &API::name))
  YELD_BIND(PickFolder);
  YELD_BIND(PickFiles);
  YELD_BIND(ResetOnboarding);
  YELD_BIND(Summary);
  YELD_BIND(Upcoming);
  YELD_BIND(Extend);
  YELD_BIND(Retry);
  YELD_BIND(Cancel);
  YELD_BIND(Bury);
  YELD_BIND(Add);
  YELD_BIND(BuryPaths);
  YELD_BIND(SpaceStats);
  YELD_BIND(Graveyard);
  YELD_BIND(Resurrect);
  YELD_BIND(Purge);
  YELD_BIND(ExtendGraves);
  YELD_BIND(Rules);
  YELD_BIND(Trust);
  YELD_BIND(Untrust);
  YELD_BIND(Logs);
  YELD_BIND(PlanSettings);
  YELD_BIND(PlanSessionSummary);
  YELD_BIND(PlanSessionCleanup);
  YELD_BIND(PlanGraveyardMaxSize);
  YELD_BIND(PreviewGraveyardQuotaEviction);
  YELD_BIND(PlanProposalMode);
  YELD_BIND(ApplyPlan);
  YELD_BIND(PlanTrayIcon);
  YELD_BIND(PlanTaskbar);
  YELD_BIND(PlanPause);
  YELD_BIND(Proposals);
  YELD_BIND(Approve);
  YELD_BIND(Reject);
  YELD_BIND(PurgeQuotaProposal);
  YELD_BIND(ExtendQuotaProposal);
  YELD_BIND(InitialPage);
  YELD_BIND(ShowInFolder);
  YELD_BIND(Settings);
  YELD_BIND(PlanLanguage);
  YELD_BIND(OpenDeveloperSettings);
  YELD_BIND(PlanAutostart);
  YELD_BIND(PlanContextMenu);
  YELD_BIND(PlanStartMenu);
  YELD_BIND(PlanDesktopShortcut);
  YELD_BIND(Watches);
  YELD_BIND(SetWatch);
  YELD_BIND(SetWatchApproved);
  YELD_BIND(UpdateWatch);
  YELD_BIND(UpdateWatchFilters);
  YELD_BIND(UpdateWatchWithFilters);
  YELD_BIND(RemoveWatch);
  YELD_BIND(Update);
  YELD_BIND(CheckUpdate);
  YELD_BIND(ApplyUpdate);
  YELD_BIND(UpdateProgress);
  YELD_BIND(PlanUpdateCheck);
  YELD_BIND(ScanSpaceRadar);
  YELD_BIND(SetInitialPage);
  YELD_BIND(UpdateNotifications);
  YELD_BIND(MonthlyReview);
  YELD_BIND(LatestMonthlyReview);
  YELD_BIND(DismissMonthlyBanner);
  YELD_BIND(SetMonthlyReminderEnabled);
  YELD_BIND(SuggestedFolders);
  YELD_BIND(HealthSummary);
  YELD_BIND(RepairHealthAction);
  YELD_BIND(RecoveryDiagnostics);
  YELD_BIND(ForcePurgeInternalHardlink);
  YELD_BIND(ResurrectStuckBurial);
  YELD_BIND(DismissExplorerConflict);
#undef YELD_BIND
  // The wizard gets its own object name, so short names such as Status cannot clash with those of
  // the API.
  Onboarding& wizard = api.onboarding();
#define YELD_BIND(name) Add("Onboarding", #name, bindMethod(wizard, #name, &Onboarding::name))
  YELD_BIND(Status);
  YELD_BIND(Complete);
  YELD_BIND(Skip);
  YELD_BIND(Reset);
#undef YELD_BIND
}

Result<std::string> Bindings::Call(std::string_view object, std::string_view method,
                                   std::string_view args_json) const {
  const auto obj = objects_.find(object);
  // When the object is unknown, fn is just a default iterator; the test below checks obj first and
  // so never compares it.
  const auto fn = obj == objects_.end() ? decltype(obj->second.end()){} : obj->second.find(method);
  if (obj == objects_.end() || fn == obj->second.end()) {
    return Fail(Errorf("no bound method {}.{}", object, method));
  }
  // Parsing comes after the lookup, so an unknown method is reported even if its arguments are
  // malformed.
  auto parsed = jsonio::Parse(args_json);
  if (!parsed) return Fail(Errorf("{}: arguments: {}", method, parsed.error().Message()));
  if (parsed->type() != jsonio::Type::kArray) {
    return Fail(Errorf("{}: arguments must be a JSON array", method));
  }
  return fn->second(parsed->items());
}

// Copies names only; the handlers stay private to Call.
std::map<std::string, std::vector<std::string>> Bindings::Objects() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [object, methods] : objects_) {
    auto& names = out[object];
    for (const auto& [name, unused] : methods) names.push_back(name);
  }
  return out;
}

}  // namespace yeld::gui
