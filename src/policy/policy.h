// The command policy: allow, deny and confirm-required lists of RE2
// patterns, matched unanchored on the raw command text. Immutable after
// construction and safe to evaluate from any thread.
#ifndef KAVRO_POLICY_POLICY_H_
#define KAVRO_POLICY_POLICY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace re2 {
class RE2;
}

namespace kavro::policy {

struct Decision {
  bool allowed = true;
  std::string rule;  // "", "allowlist", "denylist" or "confirm_required"
};

using PatternList = std::vector<std::unique_ptr<re2::RE2>>;

class Engine {
 public:
  Engine(PatternList allow, PatternList deny, PatternList conf);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Decision Evaluate(std::string_view command, bool confirmed) const;

 private:
  PatternList allow_, deny_, conf_;
};

// The policy file at `path`; the built-in policy when the file is missing,
// the path empty, or the file holds no pattern.
common::Result<std::unique_ptr<Engine>> Load(const std::string& path);
std::unique_ptr<Engine> Default();
common::Result<PatternList> CompileList(const std::vector<std::string>& patterns);

}  // namespace kavro::policy

#endif  // KAVRO_POLICY_POLICY_H_
