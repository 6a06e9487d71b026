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
// gathered where its words, from its top on, repeat the words of the rows
// gathered from some place on: all of their settled words, and of the rest
// as many as are the same (the CLI redraws those as they grow), but for the
// words of the line it was drawing up to one that may open markup. The
// place must be certain and the only one: the words repeated fill many
// rows, and among those rows is one that occurs once in what was gathered,
// which pins the place (new rows that happen to repeat old ones could
// otherwise be taken for them); where a second place is as certain, the
// window cannot tell which it is.
// Words, not rows, are compared: the CLI lays out a streamed paragraph anew
// as it goes, so the same words may stand in other rows. A window that joins
// nowhere with certainty means rows went by unread: the rows are then lost,
// until a whole reading comes again.
//
// The settled rows are all but the last drawn line (the rows the CLI
// wrapped it into, which it redraws as the line grows or its markup
// completes) and a table right above it or ending the rows (redrawn whole
// when a wider row comes, which it first draws as a line of text under the
// table). Blank rows at the end are not settled either.
//
// While the CLI streams a long paragraph it draws it in parts, each from a
// new row, and only at the end as one. Where a reading shows such a cut
// between words that an earlier reading showed in one line, the row before
// the cut is marked as going on (`kRowGoesOn`), so the text read off the
// rows is the paragraph, not its parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/pty/reading/screen_read.hpp"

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
  // Rows went by unread (screens the session could not keep): lost until a
  // whole reading comes.
  void lose();

  // The rows gathered, joined by line feeds (a row that goes on in the next
  // ends with kRowGoesOn: read them through join_wrapped_lines).
  std::string text() const { return first_rows(rows_.size()); }
  // The settled rows alone, up to the first line break that may be the
  // CLI's cut of a paragraph it is still laying out: what may go out while
  // the CLI works.
  std::string settled_text() const { return first_rows(stream_end_); }
  // Rows went by unread since the last whole reading.
  bool lost() const { return lost_; }
  // The rows may hold a cut the CLI made in a paragraph while it streamed
  // it and never showed whole: the CLI was seen laying out paragraphs anew
  // in this turn, or drawing one so fast that a cut could go unseen, and a
  // row read before the latest reading ends a line in a plain way.
  bool unsure() const;
  std::size_t size() const { return rows_.size(); }
  // Changes whenever the rows do.
  std::uint64_t version() const { return version_; }

  // Rows a window must repeat at least, blank ones between rows of text
  // counted, and of them rows of text: fewer are too likely chance. A
  // reader that reads every frame sees the view move by fewer rows than a
  // screen holds, less these (on a busy machine the CLI draws fewer frames).
  static constexpr std::size_t kMinJoinRows = 8;
  static constexpr std::size_t kMinJoinTextRows = 4;
  // Rows a line may grow by between two readings before a cut in it may
  // have gone unseen: the CLI cuts a streamed paragraph a few rows above the
  // row it draws, and shows it uncut until then.
  static constexpr std::size_t kUnseenCutRows = 3;
  // Rows a line fills at least before it may be a part the CLI cut: it cuts
  // a streamed paragraph after some 13 rows or more.
  static constexpr std::size_t kCutLineRows = 8;

 private:
  std::string first_rows(std::size_t n) const;
  // After the rows from `changed` on were replaced.
  void settle(std::size_t changed);
  void count(std::size_t from, std::size_t to, int by);
  std::size_t count_of(const std::string& row) const;
  // The new rows take the place of the rows from `row` on.
  void replace_from(std::size_t row, std::vector<std::string> rows);
  // What a reading showed of the rows it replaced (see Redrawn).
  void note_redrawn(bool relaid, std::size_t grown);

  std::vector<std::string> rows_;
  // What the rows above say of each row.
  std::vector<RowWrap> wraps_;
  std::size_t settled_ = 0;
  // The line the CLI is drawing begins here, after a table right above it;
  // what it draws below its text (its spinner's line) begins at text_end_.
  std::size_t line_from_ = 0;
  std::size_t text_end_ = 0;
  std::size_t stream_end_ = 0;
  // The latest reading's rows begin here.
  std::size_t final_from_ = 0;
  bool cuts_possible_ = false;
  // How often each row with text occurs among the rows.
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
