// The format in which tmux prints panes, and its parser. Session and window
// names and pane titles may hold any text tmux allows, '|', tabs and
// non-ASCII included, and a program in a pane can set its title and window
// name to whatever it likes; so the fields are separated by a token drawn
// fresh from random bytes for every call, which no name can contain unless
// it guesses 128 random bits. Used by the listing and the pane-creating
// commands of the tmux program (process.cpp).
#ifndef KAVRO_TMUX_PANEFORMAT_H_
#define KAVRO_TMUX_PANEFORMAT_H_

#include <string>
#include <string_view>
#include <vector>

#include "tmux/tmux.h"

namespace kavro::tmux {

class PaneFormat {
 public:
  // A format with a fresh separator: 32 random hexadecimal digits between
  // '<' and '>'.
  static PaneFormat Fresh();
  // The format with this separator, which must hold no '#'.
  explicit PaneFormat(std::string separator);

  // The format string: every record is the separator, then the pane
  // identifier, session name, window name and pane title, each followed by
  // the separator (tmux ends each record with a line feed).
  const std::string& text() const { return text_; }
  const std::string& separator() const { return separator_; }

  // Every complete record of `output`, in order. Whatever stands between
  // records is ignored; a record cut short is dropped.
  std::vector<Pane> Parse(std::string_view output) const;

 private:
  std::string separator_;
  std::string text_;
};

// The records of `output` printed with a format of `fields` fields, each
// opened and closed by `separator`; a record cut short ends the list.
std::vector<std::vector<std::string>> SplitRecords(std::string_view output,
                                                   std::string_view separator, size_t fields);

// The one pane that new-window and split-window print with -P -F in
// `format`; "unexpected tmux output: ..." for anything else.
Result<Pane> ParseCreatedPane(const PaneFormat& format, std::string_view output);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_PANEFORMAT_H_
