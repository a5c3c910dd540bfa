#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ReadOnlyFile.h"

namespace qelvar::statistics {

struct TFollowLimits {
  // A line longer than this (without its line break) is skipped and counted, never kept whole.
  std::size_t maxLineBytes = 64 * 1024;
  // One poll reads at most this much; the rest waits for the next poll, so that a huge file
  // appearing at once never holds up the caller for long.
  std::uint64_t maxBytesPerPoll = 8 * 1024 * 1024;
  // The size of each read, and of the one buffer the follower keeps.
  std::size_t readBytes = 64 * 1024;
};

// What one Poll did.
struct TFollowResult {
  std::uint64_t lines = 0;             // complete lines handed to the sink
  std::uint64_t longLinesSkipped = 0;  // lines longer than maxLineBytes, skipped
  std::uint64_t bytesRead = 0;
  // The file was found replaced (another file under the name, a rotation), or emptied or cut
  // shorter than what was read: it is read again from its start.
  bool restarted = false;
  // The poll stopped at maxBytesPerPoll with more in the file.
  bool more = false;
  // The file is there but could not be opened or read (the system's text). What was read up
  // to the failure has been handed over; the next poll tries again from there.
  std::optional<std::string> error;
};

// Follows a text file that another process appends to (the daemon's log), handing each new
// complete line to a sink.
//
// Where it starts: at the end of the file that is there at the first poll (a partial last line
// there is skipped up to its line break); a file that appears later, and any file that takes the
// name's place, is read from its start. Between polls no file is held open, so the follower
// never stands in the way of a rotation, of the daemon or of an administrator's tools; each
// poll examines the name (one stat on Linux) and only opens and reads when the file has grown.
// A file is the same file as long as its identity (platform::TFileIdentity) is the same, its
// size has not shrunk below what was read, and the last bytes read are still there (the
// system may give a deleted file's identity to the next file). While the name leads to nothing,
// the position is kept: the same file may come back.
//
// Lines end with "\n" ("\r\n" arrives with its "\r"); a last line without its break waits
// in a carry of at most maxLineBytes until the break arrives. Memory: the read buffer, the
// carry and a few bytes, whatever the file's size.
//
// Lines written to the file after the last poll and before it was moved away are read from
// where the owner's rotation puts it (`pRotatedTo`, the newest backup), when the file there
// holds what was read so far, before the new file is read; a file moved elsewhere loses them
// (at most one poll's lines).
//
// Called from one thread (the service's tick); not thread-safe. Errors of the file are reported
// in the result, never thrown; what the sink throws passes through, and the position then
// stands after the piece that was being read (no line is handed over twice; the lines after the
// failing one in that piece are lost).
class TLogFollower {
 public:
  enum class TStart {
    sAtEnd,    // what is in the file at the first poll is history: skip it
    sAtStart,  // read the file at the first poll from its start
  };
  using TLineSink = std::function<void(std::string_view pLine)>;

  // pRotatedTo: where the rotation moves or copies the file (empty: nowhere known).
  explicit TLogFollower(std::string pPath, TStart pStart = TStart::sAtEnd, TFollowLimits pLimits = {},
                        std::string pRotatedTo = {});

  // Reads what is new and hands every complete line to pSink, the line without its "\n". The
  // view is valid during the call only.
  TFollowResult Poll(const TLineSink& pSink);

  const std::string& Path() const { return fPath; }
  const std::string& RotatedTo() const { return fRotatedTo; }
  // Where the next read starts in the current file.
  std::uint64_t Offset() const { return fOffset; }

 private:
  // How many of the last bytes read are compared to tell the same file from a new one.
  static constexpr std::size_t kTailBytes = 64;

  void StartOver(const platform::TFileIdentity& pIdentity);
  bool TailStillThere(const platform::TReadOnlyFile& pFile);
  void Remember(const char* pData, std::size_t pSize);
  void Split(const char* pData, std::size_t pSize, const TLineSink& pSink, TFollowResult& pResult);
  void Read(const platform::TReadOnlyFile& pFile, const TLineSink& pSink, TFollowResult& pResult);
  void SkipToEnd(const platform::TReadOnlyFile& pFile, std::uint64_t pSize);
  void ReadRotatedRest(const TLineSink& pSink, TFollowResult& pResult);

  std::string fPath;
  std::string fRotatedTo;
  TFollowLimits fLimits;
  bool fStartAtEnd;
  bool fFirstPoll = true;
  bool fKnown = false;  // a file has been seen under the name
  platform::TFileIdentity fIdentity;
  std::uint64_t fOffset = 0;
  std::array<char, kTailBytes> fTail{};
  std::size_t fTailSize = 0;
  std::string fCarry;             // the start of a line whose break has not arrived yet
  bool fDiscarding = false;       // dropping bytes up to the next line break
  bool fDiscardingLong = false;   // ... because the line is too long (counted when it ends)
  std::unique_ptr<char[]> fBuffer;
};

}  // namespace qelvar::statistics
