// The command policy consulted before command lines and typed input reach
// tmux. Patterns are RE2, so matching time is linear in the command length
// whatever an operator writes into the policy file.
#include "policy/policy.h"

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <system_error>

#include "common/file.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"

namespace kavro::policy {
namespace {

const std::vector<std::string> kDefaultDeny = {
    R"((?i)\brm\s+-rf\s+/)",
    R"((?i)\bmkfs)",
    R"((?i)\bdd\s+if=.*\s+of=/dev/)",
    R"((?i)\bshutdown\b)",
    R"((?i)\breboot\b)",
};
const std::vector<std::string> kDefaultConfirm = {
    R"((?i)\bgit\s+push\s+.*--force)",
    R"((?i)\bdocker\s+system\s+prune)",
    R"((?i)\bterraform\s+apply\b)",
};

RE2::Options PatternOptions() {
  RE2::Options o;  // UTF-8, leftmost-first: RE2's own defaults
  o.set_log_errors(false);
  return o;
}

// The built-in patterns are constants of this file: failing to compile one is
// a programming error, not a condition to report.
PatternList MustCompileList(const std::vector<std::string>& patterns) {
  auto list = CompileList(patterns);
  if (!list) common::Fatal("built-in policy: " + list.error().message());
  return std::move(*list);
}

// --- Reading the policy file ---------------------------------------------

struct RawPolicy {
  std::vector<std::string> allowlist;
  std::vector<std::string> denylist;
  std::vector<std::string> confirm_required;
};

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format(" (line {}, column {})", m.line + 1, m.column + 1);
}

// A plain (unquoted, untagged) scalar that YAML's core schema reads as null,
// a boolean or a number is not text, even though yaml-cpp hands it over as
// text: "- 1" or "- true" in a pattern list is refused rather than silently
// turned into the pattern "1" or "true".
bool PlainScalarIsText(const std::string& s) {
  static const RE2 kNonText(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE)"
      R"(|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)"
      R"(|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)"
      R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))",
      PatternOptions());
  return !s.empty() && !RE2::FullMatch(s, kNonText);
}

// Quoted and block scalars carry the tag "!", plain ones "?"; an explicit
// !!str makes anything text. Every other tag is not text.
bool IsText(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag == "?") return PlainScalarIsText(n.Scalar());
  return false;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "undefined";
  }
}

common::Result<std::vector<std::string>> ReadList(const std::string& key,
                                                  const YAML::Node& value) {
  std::vector<std::string> out;
  if (value.IsNull()) return out;  // "key:" or "key: ~" is an empty list
  if (!value.IsSequence()) {
    return common::Errorf("{}: want a sequence of strings, got {}{}", key,
                          KindName(value), Where(value));
  }
  size_t i = 0;
  for (const YAML::Node& item : value) {
    ++i;
    if (!IsText(item)) {
      std::string what = item.IsScalar() ? common::Quote(item.Scalar()) : KindName(item);
      return common::Errorf("{}: item {} is not a string: {}{}", key, i, what, Where(item));
    }
    out.push_back(item.Scalar());
  }
  return out;
}

// Notes where each document of a YAML stream begins.
class DocumentMarks : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  void OnDocumentStart(const YAML::Mark&) override { first_ = true; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { Note(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { Note(m); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Note(m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Note(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Note(m);
  }
  void OnMapEnd() override {}

 private:
  void Note(const YAML::Mark& m) {
    if (first_) starts.push_back(m);
    first_ = false;
  }
  bool first_ = false;
};

// The number of documents in `content`, counting no further than three. On
// some malformed streams ("," or "&a,") yaml-cpp 0.7 reports an empty
// document without consuming the token in front of it, again and again, so
// YAML::LoadAll never returns; two documents that begin at the same place
// show it, and such a stream is refused here as malformed.
size_t CountDocuments(const std::string& content) {
  std::istringstream in(content);
  YAML::Parser parser(in);
  DocumentMarks marks;
  size_t docs = 0;
  while (docs < 3 && parser.HandleNextDocument(marks)) {
    ++docs;
    const auto& s = marks.starts;
    if (s.size() >= 2 && s[s.size() - 1].pos == s[s.size() - 2].pos) {
      throw YAML::ParserException(s.back(), "unexpected token");
    }
  }
  return docs;
}

common::Result<RawPolicy> ParsePolicy(const std::string& content) {
  try {
    // Rules in a second document would be silently ignored by a reader
    // that takes the first one only.
    if (CountDocuments(content) > 1) {
      return common::Error::New("policy holds more than one YAML document, want one");
    }
    RawPolicy raw;
    const YAML::Node root = YAML::Load(content);
    if (root.IsNull()) return raw;
    if (!root.IsMap()) {
      return common::Errorf("policy is {}, want a mapping{}", KindName(root), Where(root));
    }
    bool seen[3] = {false, false, false};
    for (const auto& member : root) {
      if (!member.first.IsScalar()) continue;
      const std::string& key = member.first.Scalar();
      std::vector<std::string>* list = nullptr;
      int slot = -1;
      if (key == "allowlist") {
        list = &raw.allowlist, slot = 0;
      } else if (key == "denylist") {
        list = &raw.denylist, slot = 1;
      } else if (key == "confirm_required") {
        list = &raw.confirm_required, slot = 2;
      } else {
        continue;  // other keys are not ours
      }
      // Mapping keys are unique in YAML; a second list under the same key
      // would silently drop one of them.
      if (seen[slot]) {
        return common::Errorf("duplicate key {}{}", key, Where(member.first));
      }
      seen[slot] = true;
      auto items = ReadList(key, member.second);
      if (!items) return items.error();
      *list = std::move(*items);
    }
    return raw;
  } catch (const YAML::Exception& e) {
    return common::Error::New(e.what());
  } catch (const std::exception& e) {
    return common::Errorf("yaml: {}", e.what());
  }
}

// --- Matching ----------------------------------------------------------------

// The text the patterns see. RE2 in UTF-8 mode lets no character class, not
// even ".", match a byte that is not valid UTF-8, so a single stray byte
// inside "dd if=... of=/dev/" would slip past the denylist. Each such byte
// is therefore matched as U+FFFD; valid text (the usual case) is not copied.
std::string_view MatchText(std::string_view command, std::string& scratch) {
  if (common::IsValidUtf8(command)) return command;
  scratch = common::ReplaceInvalidUtf8(command);
  return scratch;
}

bool AnyMatch(const PatternList& list, std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : list) {
    if (RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

}  // namespace

Engine::Engine(PatternList allow, PatternList deny, PatternList conf)
    : allow_(std::move(allow)), deny_(std::move(deny)), conf_(std::move(conf)) {}

Engine::~Engine() = default;

Decision Engine::Evaluate(std::string_view command, bool confirmed) const {
  std::string scratch;
  const std::string_view text = MatchText(command, scratch);
  if (!allow_.empty() && !AnyMatch(allow_, text)) return {false, "allowlist"};
  if (AnyMatch(deny_, text)) return {false, "denylist"};
  if (!confirmed && AnyMatch(conf_, text)) return {false, "confirm_required"};
  return {true, ""};
}

common::Result<PatternList> CompileList(const std::vector<std::string>& patterns) {
  static const RE2::Options kOptions = PatternOptions();
  PatternList out;
  out.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto re = std::make_unique<RE2>(re2::StringPiece(p.data(), p.size()), kOptions);
    if (!re->ok()) return common::Errorf("{}: {}", common::Quote(p), re->error());
    out.push_back(std::move(re));
  }
  return out;
}

std::unique_ptr<Engine> Default() {
  return std::make_unique<Engine>(PatternList{}, MustCompileList(kDefaultDeny),
                                  MustCompileList(kDefaultConfirm));
}

common::Result<std::unique_ptr<Engine>> Load(const std::string& path) {
  if (path.empty()) return Default();
  auto content = common::ReadFile(path);
  if (!content) {
    if (content.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) {
      return Default();
    }
    return content.error();
  }
  auto raw = ParsePolicy(*content);
  if (!raw) return raw.error();

  struct Named {
    const char* name;
    const std::vector<std::string>& patterns;
  };
  const Named lists[] = {{"allowlist", raw->allowlist},
                         {"denylist", raw->denylist},
                         {"confirm_required", raw->confirm_required}};
  PatternList compiled[3];
  for (size_t i = 0; i < 3; ++i) {
    auto list = CompileList(lists[i].patterns);
    if (!list) {
      return common::Error::Wrap(
          fmt::format("invalid {}: {}", lists[i].name, list.error().message()), list.error());
    }
    compiled[i] = std::move(*list);
  }
  if (compiled[0].empty() && compiled[1].empty() && compiled[2].empty()) return Default();
  return std::make_unique<Engine>(std::move(compiled[0]), std::move(compiled[1]),
                                  std::move(compiled[2]));
}

}  // namespace kavro::policy
