// lumora-dump: turns telemetry (capture files or live players) into frame records, one JSON per line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "ingest/CaptureFile.h"
#include "ingest/JsonText.h"
#include "store/AllocTree.h"
#include "store/Export.h"
#include "ingest/FLMListener.h"
#include "ingest/Inbox.h"
#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "store/Search.h"
#include "ingest/RecordParser.h"
#include "sys/Descriptors.h"
#include "sys/FileSource.h"
#include "sys/Log.h"
#include "sys/Thread.h"
#include "sys/Version.h"
#include "tools/dump/Compare.h"
#include "tools/dump/Summary.h"

namespace {

// Holds literal percent signs, such as +10%, so it is printed with fputs or as an argument to %s
// and must not become a format string itself. --help sends it to standard output; the argument
// errors that show it use standard error.
const char* USAGE =
    "usage: lumora-dump FILE...\n"
    "       lumora-dump --listen [--port P] [--count N]\n"
    "       lumora-dump --csv|--speedscope|--chrome-trace [--frames A-B] [--output OUT] FILE\n"
    "       lumora-dump --alive [--json] [--frames A-B] [--output OUT] FILE\n"
    "       lumora-dump --log [--frames A-B] [--output OUT] FILE\n"
    "       lumora-dump --summary [--json] [--frames A-B] FILE\n"
    "       lumora-dump --compare [--json] [--frames A-B] [--base-frames A-B] [--fail-if EXPR]... BASE NEW\n"
    "       lumora-dump --find TEXT [--frames A-B] FILE\n"
    "\n"
    "Prints every record the telemetry readers produce (frame records and session-name\n"
    "records), one JSON text per line on standard output, in the order the profiler would\n"
    "receive them. The readers' log lines go to standard error.\n"
    "\n"
    "  FILE...     decode capture files (raw telemetry streams), each as one connection,\n"
    "              numbered from 0 in the order given\n"
    "  --listen    accept players on port 7934 as the profiler does, until interrupted\n"
    "  --port P    listen on port P instead of 7934\n"
    "  --count N   with --listen: exit after N records\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "Exports (of the one session a capture FILE holds, written to standard output or OUT):\n"
    "  --csv           one row per frame: offset, time per category, CPU, memory per category\n"
    "  --speedscope    the sampled call tree (weights in sampler ticks) and the allocations\n"
    "                  (bytes), for speedscope\n"
    "  --chrome-trace  frames and their category times as trace events, memory as counters,\n"
    "                  for Perfetto or chrome://tracing\n"
    "  --frames A-B    only frames A to B (counted from 1, both included); A alone: one frame\n"
    "\n"
    "  --alive         per object type, largest first: the count and bytes of the objects\n"
    "                  allocated in the frames and not deleted by the last of them\n"
    "  --json          with --alive: a JSON array of {type, count, bytes}\n"
    "  --log           the content's trace lines, one a line: frame number, time since the\n"
    "                  first frame (m:ss.mmm) and the text (line breaks in it as \\n); the\n"
    "                  newest 100000 lines or 8 MB are kept, and standard error says how\n"
    "                  many older ones were dropped\n"
    "\n"
    "Summary (of the one session a capture FILE holds, or of frames A to B of it):\n"
    "  --summary       frames, target and actual frame rate, frame time p50/p95/p99/max/mean,\n"
    "                  frames over budget (longer than the target's frame time), time per\n"
    "                  category, average and peak total memory, the ten slowest frames and the\n"
    "                  twenty functions with the most self ticks\n"
    "  --json          with --summary: one JSON object: frames, first, last, target_fps (null\n"
    "                  when the stream never sent a frame rate), fps, frame_ms {p50, p95, p99,\n"
    "                  max, mean}, over_budget, category_ms {as, rend, net, gc, other}, mem_kb\n"
    "                  {avg_total, peak_total}, slowest [{frame, ms}], top_self [{name, ticks}]\n"
    "\n"
    "Comparison (of two captures, or of two ranges of one when BASE and NEW are the same file):\n"
    "  --compare       both summaries and their differences, then the twenty functions whose\n"
    "                  self time per frame changed most and the twenty allocation types whose\n"
    "                  KB per frame changed most (per frame, since the ranges differ in length)\n"
    "  --frames A-B    frames A to B of NEW (and of BASE, unless --base-frames names others)\n"
    "  --base-frames A-B  frames A to B of BASE\n"
    "  --json          {base, new: the two summaries; diff: their numeric members, new minus\n"
    "                  base; functions [{name, base_ms_per_frame, new_ms_per_frame}]; types\n"
    "                  [{type, base_kb_per_frame, new_kb_per_frame}]}\n"
    "  --fail-if EXPR  a limit, repeatable: exit status 1 when NEW is worse than it. EXPR is\n"
    "                  'FIGURE OP AMOUNT': FIGURE a numeric member of the summary (fps,\n"
    "                  frame_ms.p95, over_budget, category_ms.gc, mem_kb.peak_total, ...), OP one\n"
    "                  of > >= < <=, AMOUNT the new figure itself (33.3), its change from BASE\n"
    "                  (+5, -2) or that change relative to BASE (+10%, -5%). For example\n"
    "                  'frame_ms.p95 > +10%' fails when NEW's p95 is more than a tenth above\n"
    "                  BASE's; 'fps < -5%' when its frame rate fell by more than 5 %. A figure\n"
    "                  either capture lacks fails. Each limit's verdict goes to standard error.\n"
    "                  Exit status: 0 all limits hold, 1 one failed, 2 bad arguments or captures\n";

// Writes by length, so a zero byte inside a record would not cut it short. It does not flush:
// dump_files flushes once at its end, while listen flushes after each record.
void print(const std::string& record) {
  std::fwrite(record.data(), 1, record.size(), stdout);
  std::fputc('\n', stdout);
}

// Decodes the files one after another and goes on after a bad one. The result is the process's
// exit status: 0 when each file was read to a proper end, nonzero when one was not.
int dump_files(const std::vector<std::string>& files) {
  int status = 0;
  std::int32_t inst_id = 0;
  for (const auto& path : files) {
    try {
      std::uint64_t records = 0;
      // Counts the records as it prints them, so that the failure message below can tell a file
      // that never was telemetry (no records) from one that breaks off later.
      auto emit = [&records](std::string&& record) {
        ++records;
        print(record);
      };
      // Declared ahead of the branches because each branch's source and reader are gone when it
      // ends, and the result is needed after both.
      ingest::FLMReader::End end;
      std::error_code ec;
      // With the error_code argument a failed lookup gives false instead of throwing, so a path
      // that cannot be examined is handed to the FileSource branch.
      if (std::filesystem::is_regular_file(path, ec)) {
        // Decoded straight from the file's pages: no copy, and earlier values read back in place.
        ingest::CaptureFile capture = ingest::CaptureFile::open(path);
        sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]... (" + path + ")");
        ingest::FLMReader reader(capture, inst_id, emit);
        end = reader.run();
      } else {
        // A pipe or a device: read as a stream.
        sys::FileSource source(path);
        sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]... (" + path + ")");
        ingest::FLMReader reader(source, inst_id, emit);
        end = reader.run();
      }
      // Records decoded before the failure have already been printed and stay in the output; the
      // exit status and the log line are what tell the user that it is incomplete.
      if (end == ingest::FLMReader::End::Failed) {
        status = 1;
        // The reader said what it could not read; this says what that means, in the user's words.
        if (records == 0) sys::log("lumora-dump: " + path + " is not a Lumora capture or telemetry stream");
        else sys::log("lumora-dump: " + path + " is broken after " + std::to_string(records) +
                      " records: the rest is not telemetry");
      }
    } catch (const std::exception& e) {
      // Caught inside the loop, so an exception ends the work on this file and the next one still
      // gets its turn.
      sys::log(std::string("lumora-dump: ") + e.what());
      status = 2;
    }
    // Counted up after a failure too, so a file's number is its position on the command line: with
    // three files of which the second cannot be read, the third is still number 2.
    ++inst_id;
  }
  std::fflush(stdout);
  return status;
}

// The session a capture holds, as the profiler would store it.
bool load_session(const std::string& path, store::FLMSession& session) {
  // One parser and one record serve the whole stream. Both must outlive the reader, because emit
  // refers to them on each call.
  ingest::RecordParser parser;
  ingest::Record record;
  auto emit = [&](std::string&& json) {
    // JSON texts that the parser does not accept are passed over; the accepted ones go into the
    // session in the order the reader gives them.
    if (parser.parse(json, record)) session.receive_frame_data(record);
  };
  try {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      ingest::CaptureFile capture = ingest::CaptureFile::open(path);
      ingest::FLMReader reader(capture, 0, emit);
      // The way the stream ended is not looked at here: a capture that breaks off keeps the frames
      // received so far and still counts as loaded. One without a whole frame is turned away later
      // by frame_range.
      reader.run();
    } else {
      sys::FileSource source(path);
      ingest::FLMReader reader(source, 0, emit);
      reader.run();
    }
  } catch (const std::exception& e) {
    // The exception becomes a message and a false result, which the callers in this file turn into
    // exit status 2.
    std::fprintf(stderr, "lumora-dump: %s\n", e.what());
    return false;
  }
  return true;
}

// "A-B" or "A", frames counted from 1.
bool parse_frames(const std::string& text, long& first, long& last) {
  char* end = nullptr;
  // strtol leaves end at the start of the text when it finds no number, which is how "abc" is told
  // from a real value. "-5" is read as minus five and fails the test for at least 1.
  first = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || first < 1) return false;
  // The text ended after one number: "5" gives first = 5 and last = 5.
  if (*end == 0) {
    last = first;
    return true;
  }
  if (*end != '-') return false;
  const char* rest = end + 1;
  last = std::strtol(rest, &end, 10);
  // For "3-7", rest points at the 7 and end at the closing zero. "3-" fails because nothing was
  // read, "3-7x" because text is left over, and "7-3" or "3--5" because the end lies before the
  // start.
  return end != rest && *end == 0 && last >= first;
}

// The objects a range allocated and kept alive, per type: a table for people, or JSON.
std::string alive_text(const store::FLMSession& session, store::FrameRange range, bool json) {
  // The tree supplies both the rows per type and the totals. A row holds a type number, which the
  // session turns into a name through alloc_type.
  store::AllocTree tree = store::AllocTree::alive(session, range);
  if (json) {
    ingest::JsonText out;
    out.put('[');
    for (std::size_t k = 0; k < tree.types.size(); ++k) {
      const auto& t = tree.types[k];
      // The comma goes in front of each entry but the first, so no types at all still gives a
      // valid "[]".
      out.raw(k ? ",{\"type\":" : "{\"type\":");
      // Written through text(), unlike the fixed pieces around it, because a type name is content
      // and has to become a JSON string.
      out.text(session.alloc_type(t.type));
      out.raw(",\"count\":");
      out.integer(t.num);
      out.raw(",\"bytes\":");
      out.integer(t.size);
      out.put('}');
    }
    out.raw("]\n");
    return out.str();
  }
  std::string out = "       count          bytes  type\n";
  // Holds just the two number columns: even two 64-bit values of 20 characters need 43 characters
  // and the closing zero. The name is appended to the string afterwards, so its length does not
  // matter here.
  char line[64];
  for (const auto& t : tree.types) {
    std::snprintf(line, sizeof line, "%12lld %14lld  ", static_cast<long long>(t.num), static_cast<long long>(t.size));
    out += line;
    out += session.alloc_type(t.type);
    out += '\n';
  }
  // The totals use the same column widths as the rows, so they line up beneath them; with no types
  // this line follows the heading directly.
  std::snprintf(line, sizeof line, "%12lld %14lld  ", static_cast<long long>(tree.total_num),
                static_cast<long long>(tree.total_size));
  out += line;
  out += "in all\n";
  return out;
}

// The trace lines of a range, one a line: "  frame  m:ss.mmm  text".
std::string log_text(const store::FLMSession& session, store::FrameRange range) {
  const store::TraceLog& log = session.trace_log();
  std::string out;
  char head[64];
  // lines_of gives a start and an end index, the end not included, so equal indexes mean that the
  // range has no lines.
  for (auto [i, end] = log.lines_of(range); i < end; ++i) {
    const store::TraceLog::Line& line = log[i];
    // Dividing by 1000 turns the stored time into milliseconds, and a time before zero is shown as
    // zero. A stored 83456789 becomes 83456 ms and prints as 1:23.456. Minutes run on past 59, as
    // there is no hours field.
    const std::int64_t ms = std::max<std::int64_t>(0, line.time) / 1000;
    // Frames are stored from 0 and shown from 1, hence the + 1.
    std::snprintf(head, sizeof head, "%8lld  %lld:%02lld.%03lld  ", static_cast<long long>(line.frame) + 1,
                  static_cast<long long>(ms / 60000), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    out += head;
    // One trace line stays one output line.
    for (char c : line.text) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else out += c;
    }
    out += '\n';
  }
  // The note goes to the log, not into the returned text, so the output holds nothing but trace
  // lines. It concerns the whole session's log, whichever range was asked for.
  if (log.dropped() > 0)
    sys::log("lumora-dump: the session's log keeps its newest " + std::to_string(log.size()) + " lines; " +
             std::to_string(log.dropped()) + " older ones were dropped");
  return out;
}

// The frames --frames names in a loaded session (all of them without it); the exit status when
// there are none.
int frame_range(const store::FLMSession& session, const std::string& path, const std::string& frames,
                long& first, long& last) {
  // Checked first, because the default range 1 to frame_count would otherwise be empty and the
  // ranges built from it would start at a frame that does not exist.
  if (session.frame_count() == 0) {
    std::fprintf(stderr, "lumora-dump: %s holds no whole frame\n", path.c_str());
    return 1;
  }
  first = 1;
  last = static_cast<long>(session.frame_count());
  if (!frames.empty()) {
    // Text that cannot be read as a range is a usage error (2); a well-formed range that starts
    // beyond the session is reported with 1 below.
    if (!parse_frames(frames, first, last)) {
      std::fprintf(stderr, "lumora-dump: --frames needs A-B (from 1), not '%s'\n", frames.c_str());
      return 2;
    }
    if (first > static_cast<long>(session.frame_count())) {
      std::fprintf(stderr, "lumora-dump: frame %ld is past the last frame (%zu)\n", first, session.frame_count());
      return 1;
    }
    // An end beyond the session is cut back rather than refused: with 120 frames, "90-200" becomes
    // 90 to 120, while "130-200" was already refused above. Since first is within the session by
    // now, last cannot fall below it.
    last = std::min(last, static_cast<long>(session.frame_count()));
  }
  return 0;
}

// Loads the capture, settles the range, then prints its summary. The order matters: frame_range
// needs the loaded frame count, and summarize needs the range of at least one frame that a zero
// status from frame_range stands for.
int summarize_session(bool json, const std::string& frames, const std::string& path) {
  store::FLMSession session("0");
  if (!load_session(path, session)) return 2;
  long first = 0, last = 0;
  if (int status = frame_range(session, path, frames, first, last)) return status;
  // Command-line frames count from 1 and a FrameRange from 0, both ends included: frames 3 to 7
  // become 2 to 6.
  const dump::Summary s = dump::summarize(
      session, store::FrameRange{static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - 1)});
  const std::string text = json ? dump::summary_json(s) : dump::summary_text(s);
  // Output is buffered, so a full disk or a closed pipe may not show until the flush; both results
  // are checked before success is reported.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumora-dump: writing the summary failed\n");
    return 1;
  }
  return 0;
}

// Compares a range of one capture with a range of another and then holds the limits against the
// result. Here status 1 is kept for a failed limit, so scripts can tell it from 2, which covers
// unusable arguments, captures and output.
int compare_sessions(bool json, const std::string& frames, const std::string& base_frames,
                     const std::vector<std::string>& limits, const std::string& base_path,
                     const std::string& new_path) {
  // Limits first: a gate that cannot be read fails before the captures are loaded.
  std::vector<dump::Limit> parsed;
  for (const auto& text : limits) {
    std::string error;
    // Gives no value when the text cannot be read and puts the reason in error. One bad limit ends
    // the run, even if the others are fine.
    auto l = dump::parse_limit(text, error);
    if (!l) {
      std::fprintf(stderr, "lumora-dump: --fail-if: %s\n", error.c_str());
      return 2;
    }
    parsed.push_back(std::move(*l));
  }
  // 1 is the gate's answer; a capture that cannot be compared is a bad argument.
  store::FLMSession base("0"), now("1");
  // Each path is loaded into its own session, also when both name the same file, so the two ranges
  // never share state. When the base cannot be loaded, the second is not tried.
  if (!load_session(base_path, base) || !load_session(new_path, now)) return 2;
  long bfirst = 0, blast = 0, nfirst = 0, nlast = 0;
  // --frames serves both sides unless --base-frames is given. Each side is cut to its own length:
  // "1-500" may cover 500 frames of one capture and 300 of the other.
  if (frame_range(base, base_path, base_frames.empty() ? frames : base_frames, bfirst, blast) ||
      frame_range(now, new_path, frames, nfirst, nlast))
    return 2;
  const dump::Comparison c = dump::compare(
      base, store::FrameRange{static_cast<std::size_t>(bfirst - 1), static_cast<std::size_t>(blast - 1)}, now,
      store::FrameRange{static_cast<std::size_t>(nfirst - 1), static_cast<std::size_t>(nlast - 1)});
  const std::string text = json ? dump::compare_json(c) : dump::compare_text(c);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumora-dump: writing the comparison failed\n");
    // Not 1 as in the other modes, since that would read as a failed limit.
    return 2;
  }
  int status = 0;
  // There is no early exit, so each limit's verdict is printed even after one has failed. Without
  // limits the status stays 0, however much the captures differ.
  for (const auto& l : parsed) {
    const dump::Verdict v = dump::judge(l, c);
    std::fprintf(stderr, "lumora-dump: %s\n", v.line.c_str());
    if (!v.holds) status = 1;
  }
  return status;
}

// Prints the numbers of the frames in the range that match the text, one a line. Finding none is
// no error: the output is empty and the status 0.
int find_frames(const std::string& text, const std::string& frames, const std::string& path) {
  store::FLMSession session("0");
  if (!load_session(path, session)) return 2;
  long first = 0, last = 0;
  if (int status = frame_range(session, path, frames, first, last)) return status;
  const store::FrameSearch search(session, text);
  std::string out;
  // The search works with frame numbers from 0; the + 1 below turns them into the numbers that
  // --frames accepts.
  for (std::uint32_t k :
       search.frames(store::FrameRange{static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - 1)}))
    out += std::to_string(k + 1) + '\n';
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumora-dump: writing the frames failed\n");
    return 1;
  }
  return 0;
}

int export_session(const std::string& format, const std::string& frames, const std::string& output,
                   const std::string& path, bool json) {
  store::FLMSession session("0");
  if (!load_session(path, session)) return 2;
  long first = 0, last = 0;
  if (int status = frame_range(session, path, frames, first, last)) return status;
  store::FrameRange range{static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - 1)};
  // The last branch takes whatever is not named before it, which from main is "chrome-trace". A
  // new format needs its own branch here as well as its option in main.
  std::string text = format == "alive"        ? alive_text(session, range, json)
                     : format == "log"        ? log_text(session, range)
                     : format == "csv"        ? store::Export::csv(session, range)
                     : format == "speedscope" ? store::Export::speedscope(session, range)
                                              : store::Export::chrome_trace(session, range);
  // Opened after the text is complete, so a capture that cannot be loaded or a bad range leaves an
  // existing output file as it was. Binary mode keeps the line breaks as written on each platform.
  std::FILE* out = output.empty() ? stdout : std::fopen(output.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "lumora-dump: cannot write %s: %s\n", output.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The close comes before "&& ok" so that it also runs after a short write, and its result counts
  // because buffered data may fail only then. Standard output is not ours to close, so it is
  // flushed.
  ok = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "lumora-dump: writing the export failed\n");
    return 1;
  }
  sys::log("Exported frames " + std::to_string(first) + "-" + std::to_string(last) + " of " + session.name() +
           " as " + format);
  return 0;
}

int listen(std::uint16_t port, long count) {
  sys::Descriptors::raise_soft_limit();  // each player holds a socket: the default limit is soon spent
  // When standard output is slower than the players, readers wait in their lanes instead of
  // queueing without bound.
  auto inbox = std::make_shared<ingest::Inbox>();
  ingest::FLMListener::Settings settings;
  settings.port = port;
  ingest::FLMListener listener(settings, inbox);
  listener.start();
  int status = 0;
  // A negative count means no limit; with --count 0 the loop is not entered. n advances by printed
  // records, not by turns of the loop.
  for (long n = 0; count < 0 || n < count;) {
    // Waits at most half a second at a time; a wait that brings nothing goes back to the loop's
    // condition.
    if (!inbox->wait_for(std::chrono::milliseconds(500))) continue;
    bool failed = false;
    // Tested against n, which the second callback raises, so records beyond the count are not
    // printed even when more are waiting. A listening failure stops the taking in the same way.
    inbox->take([&] { return !failed && (count < 0 || n < count); },
                [&](int, ingest::Message& m) {
                  if (auto* record = std::get_if<std::string>(&m)) {
                    print(*record);
                    // Flushed for each record, so that a program reading from a pipe sees it at
                    // once instead of when the buffer fills.
                    std::fflush(stdout);
                    ++n;
                  } else if (auto* f = std::get_if<ingest::ListenFailed>(&m)) {
                    std::fprintf(stderr, "lumora-dump: cannot listen: %s\n", f->reason.c_str());
                    failed = true;
                  }
                });
    // The callback cannot leave the loop itself, so it sets a flag that is acted on here.
    if (failed) {
      status = 2;
      break;
    }
  }
  std::fflush(stdout);
  // The listener ends its readers (their sockets are shut down) before it goes.
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything can log, so that standard output carries nothing but results.
  sys::set_log_stream(stderr);
  bool listen_mode = false, summary = false, json = false, comparing = false;
  std::vector<std::string> limits;
  std::string base_frames;
  long count = -1;
  std::uint16_t port = 7934;
  std::vector<std::string> files;
  std::string format, frames, output, find;
  bool finding = false;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    // Takes the next argument and moves k past it, so the loop does not read it as an option.
    // Whatever follows is taken, even with a leading dash: "--find --json" searches for the text
    // "--json". At the end of the arguments it exits with status 2.
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "lumora-dump: %s needs a value\n%s", a.c_str(), USAGE);
        std::exit(2);
      }
      return argv[++k];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("lumora-dump %s\n", lumora::VERSION);
      return 0;
    } else if (a == "--listen") {
      listen_mode = true;
    } else if (a == "--port") {
      // Text that does not start with a number gives 0, which the range test below refuses.
      long p = std::strtol(value().c_str(), nullptr, 10);
      if (p <= 0 || p > 65535) {
        std::fprintf(stderr, "lumora-dump: bad port\n");
        return 2;
      }
      port = static_cast<std::uint16_t>(p);
    } else if (a == "--count") {
      count = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--summary") {
      summary = true;
    } else if (a == "--compare") {
      comparing = true;
    } else if (a == "--base-frames") {
      base_frames = value();
    } else if (a == "--fail-if") {
      limits.push_back(value());
    } else if (a == "--find") {
      find = value();
      finding = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--csv" || a == "--speedscope" || a == "--chrome-trace" || a == "--alive" ||
               a == "--log") {
      // The format is the option without its dashes, "--chrome-trace" becoming "chrome-trace";
      // export_session compares against these same words. Repeating one option is accepted, naming
      // two different ones is not.
      std::string f = a.substr(2);
      if (!format.empty() && format != f) {
        std::fprintf(stderr, "lumora-dump: one export at a time\n");
        return 2;
      }
      format = f;
    } else if (a == "--frames") {
      frames = value();
    } else if (a == "--output" || a == "-o") {
      output = value();
    } else if (!a.empty() && a[0] == '-') {
      // Comes after the known options, so what reaches it starts with a dash and matched none of
      // them; a lone "-" ends up here too.
      std::fprintf(stderr, "lumora-dump: unknown option %s\n%s", a.c_str(), USAGE);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  // From here the modes are tried in turn: search, comparison, summary, export, then plain dumping
  // or listening. Each block returns, so the later tests can take it that the earlier modes were
  // not asked for.
  if (finding) {
    if (summary || !format.empty() || !output.empty() || json || listen_mode || files.size() != 1) {
      std::fprintf(stderr, "lumora-dump: --find TEXT [--frames A-B] takes one FILE and nothing else\n%s", USAGE);
      return 2;
    }
    // The separate finding flag makes this test possible: an empty text was given, which differs
    // from the option being absent.
    if (find.empty()) {
      std::fprintf(stderr, "lumora-dump: --find needs a text to look for\n");
      return 2;
    }
    return find_frames(find, frames, files[0]);
  }
  if (comparing) {
    if (summary || !format.empty() || !output.empty() || listen_mode || files.size() != 2) {
      std::fprintf(stderr, "lumora-dump: --compare takes two FILEs, BASE and NEW, and no export or --summary\n%s",
                   USAGE);
      return 2;
    }
    return compare_sessions(json, frames, base_frames, limits, files[0], files[1]);
  }
  // The comparison has returned by now, so these two options were given without it. They are
  // refused rather than ignored, so that a script does not believe its limits were checked.
  if (!base_frames.empty() || !limits.empty()) {
    std::fprintf(stderr, "lumora-dump: --base-frames and --fail-if go with --compare\n");
    return 2;
  }
  if (summary) {
    if (!format.empty() || !output.empty() || listen_mode || files.size() != 1) {
      std::fprintf(stderr, "lumora-dump: --summary [--json] [--frames A-B] takes one FILE and no export\n%s", USAGE);
      return 2;
    }
    return summarize_session(json, frames, files[0]);
  }
  // --frames, --output or --json without a format also lead here and get the message, instead of
  // being dropped silently by a plain dump.
  if (!format.empty() || !frames.empty() || !output.empty() || json) {
    if (format.empty() || listen_mode || files.size() != 1) {
      std::fprintf(stderr,
                   "lumora-dump: an export takes one of --csv, --speedscope, --chrome-trace, --alive or --log and one FILE\n%s",
                   USAGE);
      return 2;
    }
    if (json && format != "alive") {
      std::fprintf(stderr, "lumora-dump: --json goes with --summary, --compare or --alive\n");
      return 2;
    }
    return export_session(format, frames, output, files[0], json);
  }
  // True when both sides agree: --listen together with files, or neither of them. Exactly one of
  // the two has to be given.
  if (listen_mode == !files.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  return listen_mode ? listen(port, count) : dump_files(files);
}
