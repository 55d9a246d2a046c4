// Screen: puts the program's text on the console with its own cursor, or
// writes it to standard output when that is redirected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cp437.h"
#include "console/cursor_model.h"
#include "console/key_decoder.h"
#include "console/terminal.h"
#include "console/terminal_output.h"

namespace mkq {

// Whether printText ends the line after the text.
enum class LineEnd { none, after };

class Screen {
 public:
  // Where bytes for redirected standard output go; a failed write is lost.
  using OutputSink = std::function<void(std::string_view)>;

  explicit Screen(Terminal& terminal);
  Screen(Terminal& terminal, OutputSink standardOutput);

  // The console's program start and end steps.
  void programStart();
  void programEnd() noexcept;
  // The screen's part of the start step on a terminal already started
  // (Terminal::startOn), with its capabilities and glyph encoding given.
  void startOnTerminal(TerminalCapabilities caps, GlyphEncoding encoding);

  ConsoleRoutes routes() const { return terminal_.routes(); }

  // Writes the text where the cursor stands, starting a new line first when
  // it does not fit the rest of a line that already holds something.
  void printText(std::string_view text, LineEnd lineEnd);
  // Writes the text as it stands (the prompt of a line being read).
  void writeText(std::string_view text);
  void writeByte(std::uint8_t byte);
  void lineEnd();
  // A line end on the screen whatever the routes: after a line read from
  // the console was accepted while standard output is redirected.
  void lineEndOnScreen();

  // The cursor column, 1 to W + 1 (W + 1: just past the last column).
  int cursorColumn() const;
  // One cell back, to the end of the row above from column 1.
  void cursorBack();
  void showCursor(CursorShape shape);
  // On while a line is edited: bytes then show as glyphs and do not act.
  void setEchoMode(bool on);
  void beep();

  // The text of the failure report and the break (bytes that all take a
  // cell) and the report's line ends. To redirected standard output they go as they stand; on the
  // console they are drawn at the cursor like any text, so that the cursor
  // follows them however they wrap. Either way they have left on return,
  // and with the room set aside at the start they need no memory.
  void writeReport(std::string_view text);
  void reportLineEnd();

  // True once after the program was stopped and continued and its output
  // had to move to where the terminal's cursor then stood (the shell wrote
  // below it meanwhile): the line being read must be shown again there.
  bool takeRelocation();

  // How glyphs are encoded for the terminal, as its locale says; and the
  // terminal's own key sequences from its terminfo entry (none when the
  // terminal was started without one). For the keyboard.
  GlyphEncoding glyphEncoding() const { return encoding_; }
  const std::vector<KeySequence>& terminalKeys() const { return terminalKeys_; }

  // The console's width in columns as Screen uses it.
  int width() const { return model_ ? model_->size().width : ScreenSize{}.width; }

  // While one is alive, output collects and goes out in one write when the
  // last ends: a line editor's whole display update, or the reading's line,
  // costs one write.
  class Batch {
   public:
    explicit Batch(Screen& screen) : screen_(screen) {
      screen_.takeResize();
      ++screen_.batches_;
    }
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Screen& screen_;
  };

 private:
  // Where output goes, fixed once the terminal is started to draw on; until
  // then, and without a terminal, everything is redirected.
  enum class Route {
    console,     // standard output is the console: drawn at Screen's cursor
    echoOnly,    // standard output redirected, keys read on the console: only
                 // the echo of a line being read is drawn there
    redirected,  // no console to draw on: output goes to standard output
  };
  static Route routeFor(ConsoleRoutes routes);

  void takeResize();
  void resumeAfterStop();
  void putText(std::string_view text);
  void putByte(std::uint8_t byte);
  void putLineEnd();
  void writeRedirected(std::uint8_t byte);
  void flush();
  void sendToTerminal();
  void updateRestoreBytes();

  Terminal& terminal_;
  OutputSink standardOutput_;
  std::optional<TerminalOutput> out_;
  std::optional<CursorModel> model_;
  GlyphEncoding encoding_ = GlyphEncoding::utf8;
  std::vector<KeySequence> terminalKeys_;
  std::string redirected_;         // bytes for standard output, one write per call
  std::uint8_t outputColumn_ = 1;  // column of the next byte on redirected standard output
  Route route_ = Route::redirected;
  bool echo_ = false;
  bool relocated_ = false;
  int batches_ = 0;  // Batch objects alive: flushing waits for the last
};

}  // namespace mkq
