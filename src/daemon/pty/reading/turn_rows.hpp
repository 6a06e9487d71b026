#pragma once
// The rows of one turn, rebuilt from successive readings of a screen that
// shows only the last of them. The CLI draws its conversation without
// scrollback: once a turn is taller than the screen, each reading shows a
// window of its rows, and the rows that left the top are known only from
// earlier readings.
//
// A reading that begins right after the turn's echo is the whole turn so far
// and replaces what was gathered (the CLI may have redrawn anything: a table
// laid out anew, an attempt it gave up). A window is joined to the rows
// gathered where its top rows repeat all of their last settled rows (at
// least two rows and 16 bytes of text), and only where that join is
// certain: the repeated rows hold one that occurs only once in what was
// gathered, which pins the place (new rows that happen to repeat old ones
// could otherwise be taken for them). A window that joins nowhere with
// certainty means rows went by unread: the rows are then lost, until a whole
// reading comes again.
//
// The settled rows are all but the last drawn line (the rows the CLI
// wrapped it into, which it redraws as the line grows or its markup
// completes) and a table right above it or ending the rows (redrawn whole
// when a wider row comes, which it first draws as a line of text under the
// table). Blank rows at the end are not settled either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wm {

class TurnRows {
 public:
  enum class Read {
    Empty,     // no rows: nothing learnt
    Whole,     // the turn's rows so far, read at once
    Joined,    // a window joined where it repeats the settled rows
    Lost,      // a window that joins nowhere with certainty
    Unneeded,  // a window after rows were lost: no use until a whole reading
  };

  // `rows`: the turn's rows on one screen, up to its end line; `from_top`:
  // they begin at the top of the screen (the turn's start has left it),
  // else right after the turn's echo.
  Read add(std::string_view rows, bool from_top);

  // The rows gathered, joined by line feeds.
  std::string text() const { return first_rows(rows_.size()); }
  // The settled rows alone: what a later reading keeps as it is.
  std::string settled_text() const { return first_rows(settled_); }
  // Rows went by unread since the last whole reading.
  bool lost() const { return lost_; }
  std::size_t size() const { return rows_.size(); }
  // Changes whenever the rows do.
  std::uint64_t version() const { return version_; }

 private:
  std::string first_rows(std::size_t n) const;
  void settle();
  void count(std::size_t from, std::size_t to, int by);
  std::size_t count_of(const std::string& row) const;

  std::vector<std::string> rows_;
  std::size_t settled_ = 0;
  // How often each settled row with text occurs among the settled rows.
  std::unordered_map<std::string, std::uint32_t> counts_;
  bool whole_seen_ = false;
  bool lost_ = false;
  std::uint64_t version_ = 0;
};

// Where the rows that a later screen may still draw anew begin: the last
// drawn line with the rows it wraps into, a table right above it, and blank
// rows after them.
std::size_t unsettled_from(const std::vector<std::string>& rows);

}  // namespace wm
