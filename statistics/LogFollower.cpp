#include "statistics/LogFollower.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qelvar::statistics {

TLogFollower::TLogFollower(std::string pPath, TStart pStart, TFollowLimits pLimits, std::string pRotatedTo)
    : fPath(std::move(pPath)), fRotatedTo(std::move(pRotatedTo)), fLimits(pLimits), fStartAtEnd(pStart == TStart::sAtEnd) {
  fLimits.readBytes = std::max<std::size_t>(fLimits.readBytes, kTailBytes);
}

void TLogFollower::StartOver(const platform::TFileIdentity& pIdentity) {
  fKnown = true;
  fIdentity = pIdentity;
  fOffset = 0;
  fTailSize = 0;
  fCarry.clear();
  fDiscarding = false;
  fDiscardingLong = false;
}

void TLogFollower::Remember(const char* pData, std::size_t pSize) {
  if (pSize >= kTailBytes) {
    std::memcpy(fTail.data(), pData + pSize - kTailBytes, kTailBytes);
    fTailSize = kTailBytes;
    return;
  }
  const std::size_t keep = std::min(fTailSize, kTailBytes - pSize);
  std::memmove(fTail.data(), fTail.data() + fTailSize - keep, keep);
  std::memcpy(fTail.data() + keep, pData, pSize);
  fTailSize = keep + pSize;
}

bool TLogFollower::TailStillThere(const platform::TReadOnlyFile& pFile) {
  if (fTailSize == 0) return true;
  std::array<char, kTailBytes> now{};
  std::size_t got = 0;
  while (got < fTailSize) {
    const std::size_t piece = pFile.ReadAt(fOffset - fTailSize + got, now.data() + got, fTailSize - got);
    if (piece == 0) return false;
    got += piece;
  }
  return std::memcmp(now.data(), fTail.data(), fTailSize) == 0;
}

void TLogFollower::SkipToEnd(const platform::TReadOnlyFile& pFile, std::uint64_t pSize) {
  fOffset = pSize;
  fTailSize = 0;
  if (pSize == 0) return;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pSize, kTailBytes));
  std::size_t got = 0;
  while (got < want) {
    const std::size_t piece = pFile.ReadAt(pSize - want + got, fTail.data() + got, want - got);
    if (piece == 0) break;
    got += piece;
  }
  if (got < want) {
    // Cut shorter meanwhile: the next poll sees a shrunk file and starts over.
    return;
  }
  fTailSize = want;
  // The daemon may be in the middle of a line; its rest is no line of its own.
  fDiscarding = fTail[want - 1] != '\n';
}

void TLogFollower::Split(const char* pData, std::size_t pSize, const TLineSink& pSink, TFollowResult& pResult) {
  const char* const end = pData + pSize;
  const char* position = pData;
  while (position < end) {
    const char* const lineEnd = static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
    if (lineEnd == nullptr) {
      if (!fDiscarding) {
        fCarry.append(position, end);
        if (fCarry.size() > fLimits.maxLineBytes) {
          fCarry.clear();
          std::string().swap(fCarry);
          fDiscarding = true;
          fDiscardingLong = true;
        }
      }
      return;
    }
    const std::string_view piece(position, static_cast<std::size_t>(lineEnd - position));
    position = lineEnd + 1;
    if (fDiscarding) {
      if (fDiscardingLong) ++pResult.longLinesSkipped;
      fDiscarding = false;
      fDiscardingLong = false;
    } else if (!fCarry.empty()) {
      if (fCarry.size() + piece.size() > fLimits.maxLineBytes) {
        ++pResult.longLinesSkipped;
      } else {
        fCarry.append(piece);
        ++pResult.lines;
        pSink(fCarry);
      }
      fCarry.clear();
    } else if (piece.size() > fLimits.maxLineBytes) {
      ++pResult.longLinesSkipped;
    } else {
      ++pResult.lines;
      pSink(piece);
    }
  }
}

void TLogFollower::Read(const platform::TReadOnlyFile& pFile, const TLineSink& pSink, TFollowResult& pResult) {
  if (!fBuffer) fBuffer = std::make_unique<char[]>(fLimits.readBytes);
  while (pResult.bytesRead < fLimits.maxBytesPerPoll) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(fLimits.readBytes, fLimits.maxBytesPerPoll - pResult.bytesRead));
    const std::size_t got = pFile.ReadAt(fOffset, fBuffer.get(), want);
    if (got == 0) return;
    // The position moves before the lines go out: a sink that throws must not see them twice.
    fOffset += got;
    pResult.bytesRead += got;
    Remember(fBuffer.get(), got);
    Split(fBuffer.get(), got, pSink, pResult);
  }
  pResult.more = pFile.Status().size > fOffset;
}

void TLogFollower::ReadRotatedRest(const TLineSink& pSink, TFollowResult& pResult) {
  if (fRotatedTo.empty() || fOffset == 0) return;
  try {
    const platform::TReadOnlyFile rotated(fRotatedTo);
    // An older backup (the rotation keeps backup 0 when it may keep no more) holds other bytes.
    if (rotated.Status().size >= fOffset && TailStillThere(rotated)) Read(rotated, pSink, pResult);
  } catch (const platform::EFileOperationError&) {
    // No backup where the rotation puts it: the file went elsewhere.
  }
}

TFollowResult TLogFollower::Poll(const TLineSink& pSink) {
  TFollowResult result;
  const std::optional<platform::TFileStatus> seen = platform::ExamineRegularFile(fPath);
  if (!seen) {
    // Nothing there at the start: whatever comes later is new.
    fFirstPoll = false;
    return result;
  }
  const bool sameFile = fKnown && seen->identity == fIdentity && seen->size >= fOffset;
  // The cheap path of every tick on which the daemon wrote nothing.
  if (sameFile && seen->size == fOffset) return result;

  try {
    const platform::TReadOnlyFile file(fPath);
    // What was examined may have changed before the open; the opened file is what counts.
    const platform::TFileStatus status = file.Status();
    if (std::exchange(fFirstPoll, false) && fStartAtEnd) {
      StartOver(status.identity);
      SkipToEnd(file, status.size);
      return result;
    }
    if (!fKnown) {
      StartOver(status.identity);
    } else if (status.identity != fIdentity || status.size < fOffset || !TailStillThere(file)) {
      ReadRotatedRest(pSink, result);
      StartOver(status.identity);
      result.restarted = true;
    }
    Read(file, pSink, result);
  } catch (const platform::EFileOperationError& error) {
    result.error = error.what();
  }
  return result;
}

}  // namespace qelvar::statistics
