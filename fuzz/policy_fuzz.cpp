// The policy file (YAML) and command texts judged against the loaded policy:
// loading either fails with an error or gives an engine; every decision is
// allowed with an empty rule or refused naming one of the three lists; a
// confirmation only ever lifts a "confirm_required" refusal.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "policy/policy.h"

namespace {

using kavro::fuzz::Printable;
using kavro::policy::Decision;

void CheckDecisions(const kavro::policy::Engine& engine, std::string_view command) {
  Decision plain = engine.Evaluate(command, false);
  Decision confirmed = engine.Evaluate(command, true);
  for (const Decision* d : {&plain, &confirmed}) {
    if (d->allowed) {
      FUZZ_CHECK(d->rule.empty(), "allowed with rule '{}'", d->rule);
    } else {
      FUZZ_CHECK(d->rule == "allowlist" || d->rule == "denylist" ||
                     d->rule == "confirm_required",
                 "refused with rule '{}'", Printable(d->rule));
    }
  }
  FUZZ_CHECK(confirmed.rule != "confirm_required", "a confirmed command needs confirmation");
  if (plain.allowed) {
    FUZZ_CHECK(confirmed.allowed, "'{}' allowed, but refused when confirmed", Printable(command));
  } else if (plain.rule == "confirm_required") {
    FUZZ_CHECK(confirmed.allowed, "confirmation does not lift '{}'", Printable(command));
  } else {
    FUZZ_CHECK(!confirmed.allowed && confirmed.rule == plain.rule,
               "confirmation changed a '{}' refusal", plain.rule);
  }
  // Evaluation has no state: the same question, the same answer.
  Decision again = engine.Evaluate(command, false);
  FUZZ_CHECK(again.allowed == plain.allowed && again.rule == plain.rule, "not repeatable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPath = kavro::fuzz::ScratchDir() + "/policy.yaml";
  static const std::unique_ptr<kavro::policy::Engine> kBuiltin = kavro::policy::Default();

  kavro::fuzz::Parts parts = kavro::fuzz::SplitInput(data, size);
  std::string_view yaml = parts.part[0];
  std::string_view command = parts.part[1];

  CheckDecisions(*kBuiltin, command);
  CheckDecisions(*kBuiltin, yaml);

  kavro::fuzz::WriteWholeFile(kPath, yaml);
  auto engine = kavro::policy::Load(kPath);
  if (!engine) {
    FUZZ_CHECK(!engine.error().message().empty(), "an error without text");
    return 0;
  }
  FUZZ_CHECK(*engine != nullptr, "no engine and no error");
  CheckDecisions(**engine, command);
  if (!parts.part[2].empty()) CheckDecisions(**engine, parts.part[2]);
  return 0;
}
