// Sets or unsets one environment variable of this process for a scope.
#ifndef KAVRO_TESTS_SUPPORT_SCOPED_ENV_H_
#define KAVRO_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace kavro::testing {

// Sets (or, with nullopt, unsets) one environment variable of this process
// and restores its previous state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_SCOPED_ENV_H_
