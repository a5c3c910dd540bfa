#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "OptionsTestSupport.h"
#include "options/XMLOptionsReaderWriter.h"
#include "common/WaitUntil.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/ThisProcess.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::TImmutable;
using testing::ReadFile;
using testing::WriteFile;

class XMLOptionsReaderWriterTest : public OptionsFixture {
 protected:
  std::string File() const { return fTemp.File("Test.config"); }
  std::unique_ptr<TXMLOptionsReaderWriter> Open(std::int32_t pBackups = 0, bool pRaise = false) {
    return std::make_unique<TXMLOptionsReaderWriter>(File(), "GlobalOptions", false, pRaise, pBackups, true);
  }
  std::unique_ptr<TXMLOptionsReaderWriter> OpenWith(const std::string& pContent) {
    WriteFile(File(), pContent);
    return Open();
  }
};


TEST_F(XMLOptionsReaderWriterTest, NamesAreFoundWithoutRegardToCaseAndKeepTheirCase) {
  auto rw = OpenWith("<GlobalOptions><MaxLogFileSize>50</MaxLogFileSize></GlobalOptions>");
  std::int32_t value = 0;
  ASSERT_TRUE(rw->ReadInteger("maxlogfilesize", value));
  EXPECT_EQ(value, 50);
  rw->WriteInteger("MAXLOGFILESIZE", 60);
  rw->EnsureWriteSettings(false);
  EXPECT_NE(ReadFile(File()).find("<MaxLogFileSize>60</MaxLogFileSize>"), std::string::npos) << ReadFile(File());
}

TEST_F(XMLOptionsReaderWriterTest, DuplicatesReadFirstAndDeleteLast) {
  auto rw = OpenWith("<R><A>1</A><A>2</A><A>3</A></R>");
  std::string text;
  ASSERT_TRUE(rw->ReadString("a", text));
  EXPECT_EQ(text, "1");
  rw->WriteString("A", "one");
  rw->DeleteOption("A");
  EXPECT_EQ(rw->GetXMLString(false), "<R><A>one</A><A>2</A></R>");
}

TEST_F(XMLOptionsReaderWriterTest, AFirstSameNamedNodeThatIsNoElementCountsAsMissing) {
  auto rw = OpenWith("<R><?Value x?><Value>2</Value><Mixed>a<b>c</b>d</Mixed></R>");
  std::string text;
  EXPECT_FALSE(rw->ReadString("Value", text));
  // The text of an element is that of all its descendants.
  ASSERT_TRUE(rw->ReadString("Mixed", text));
  EXPECT_EQ(text, "acd");
}

TEST_F(XMLOptionsReaderWriterTest, SectionPathsWithCoNever) {
  auto rw = OpenWith("<R><A><C/></A></R>");
  EXPECT_FALSE(rw->MoveToChildSection("X\\B", coNever));
  EXPECT_EQ(rw->ReadCurrentName(), "R");
  EXPECT_FALSE(rw->MoveToChildSection("a\\B", coNever));
  EXPECT_EQ(rw->ReadCurrentName(), "A");
  rw->MoveToFirstLevelSection();
  EXPECT_TRUE(rw->MoveToChildSection("A\\C", coNever));
  EXPECT_EQ(rw->ReadCurrentName(), "C");
  rw->MoveToFirstLevelSection();
  EXPECT_TRUE(rw->MoveToChildSection("New\\Deeper", coIfNotExists));
  rw->MoveToParentSection();
  rw->MoveToParentSection();
  EXPECT_EQ(rw->ReadCurrentName(), "R");
  EXPECT_EQ(rw->GetXMLString(false), "<R><A><C/></A><New><Deeper/></New></R>");
}

TEST_F(XMLOptionsReaderWriterTest, TextsAreCleanedOfWhatXMLCannotCarry) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xEF\xBF\xBE" "b", "a?b"},            // U+FFFE
      {"\xEF\xBF\xBF", "?"},                  // U+FFFF
      {"x\xEF\xB7\x90\xEF\xB7\xAFy", "x??y"},  // U+FDD0, U+FDEF
      {"\x05", "?"},
      {std::string("n\0l", 3), "n?l"},
      {"\x01\x1F\x7F", "??\x7F"},             // DEL is allowed in XML 1.0
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"Grüße 😀", "Grüße 😀"},
      {"bad \xC3 utf8 \xFF", "bad ? utf8 ?"},
      {"\xED\xA0\x80", "???"},                // an encoded surrogate
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(xmlvalue::SanitizeText(input), expected) << ::testing::PrintToString(input);
  }
  // Whatever is written, the saved file parses again and gives the cleaned text back.
  auto rw = OpenWith("<R/>");
  std::string all;
  for (const auto& entry : cases) all += entry.first;
  rw->WriteString("Text", all);
  rw->EnsureWriteSettings(false);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(File().c_str(), pugi::parse_default | pugi::parse_eol)) << ReadFile(File());
  auto reread = Open();
  std::string text;
  ASSERT_TRUE(reread->ReadString("Text", text));
  std::string expected;
  for (const auto& entry : cases) expected += entry.second;
  EXPECT_EQ(text, expected);
}

TEST_F(XMLOptionsReaderWriterTest, TextsRoundTripWhitespaceIncluded) {
  const std::string cases[] = {"", " ", "\n", "  \t ", " a ", "a\r\nb", "\r\n"};
  for (const std::string& value : cases) {
    auto rw = OpenWith("<GlobalOptions><Other>x</Other></GlobalOptions>");
    rw->WriteString("Text", value);
    rw->EnsureWriteSettings(false);
    auto reread = Open();
    std::string text;
    ASSERT_TRUE(reread->ReadString("Text", text)) << ::testing::PrintToString(value);
    EXPECT_EQ(text, value) << ReadFile(File());
    ASSERT_TRUE(reread->ReadString("Other", text));
    EXPECT_EQ(text, "x");  // the indentation around the elements is no value
  }
}

TEST_F(XMLOptionsReaderWriterTest, SaveGoesThroughASymbolicLinkIntoTheFileItLeadsTo) {
  std::filesystem::create_directories(fTemp.Path() / "real");
  const std::string target = fTemp.File("real/Shared.config");
  WriteFile(target, "<GlobalOptions><Count>1</Count></GlobalOptions>");
  std::error_code refused;
  std::filesystem::create_symlink("real/Shared.config", fTemp.File("Hop.config"), refused);  // relative, then a chain
  // Windows gives the right to make links to few accounts, and Wine makes none.
  if (refused) GTEST_SKIP() << "no symbolic links here: " << refused.message();
  std::filesystem::create_symlink(fTemp.File("Hop.config"), File());
  auto rw = Open();
  rw->WriteInteger("Count", 2);
  rw->EnsureWriteSettings(false);
  EXPECT_TRUE(std::filesystem::is_symlink(File()));
  EXPECT_TRUE(std::filesystem::is_symlink(fTemp.File("Hop.config")));
  EXPECT_NE(ReadFile(target).find("<Count>2</Count>"), std::string::npos) << ReadFile(target);
  // The administrator's later edit of the real file is what the next read sees.
  WriteFile(target, "<GlobalOptions><Count>3</Count></GlobalOptions>");
  std::int32_t count = 0;
  ASSERT_TRUE(Open()->ReadInteger("Count", count));
  EXPECT_EQ(count, 3);

  // A dangling link gets the file it names.
  std::filesystem::remove(target);
  rw->EnsureWriteSettings(false);
  EXPECT_TRUE(std::filesystem::is_symlink(File()));
  EXPECT_NE(ReadFile(target).find("<Count>2</Count>"), std::string::npos);
}

TEST_F(XMLOptionsReaderWriterTest, WhatIsNoSettingsFileIsRefusedAtOnceAndNeverReplaced) {
  const std::string fifo = fTemp.File("fifo.config"), big = fTemp.File("big.config");
  // A device: a link to /dev/zero here; Windows's null device, whose name is in every folder.
  const std::string zero = platform::cWindows ? fTemp.File("NUL") : fTemp.File("zero.config");
  if (!platform::cWindows) {
    ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
    std::filesystem::create_symlink("/dev/zero", zero);
  }
  WriteFile(big, "<GlobalOptions/>");
  std::filesystem::resize_file(big, kMaxSettingsFileBytes + 1);
  struct Case {
    std::string file;
    std::string reason;
  };
  std::vector<Case> cases = {
      {zero, "not a regular file but a character device"},
      {big, "larger than 16777216 bytes"},
  };
  if (!platform::cWindows) cases.push_back({fifo, "not a regular file but a named pipe"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TXMLOptionsReaderWriter rw(c.file, "GlobalOptions", false, false, 0, true);  // returns: no wait, no growth
    EXPECT_EQ(rw.LastOpenError(), c.reason);
    EXPECT_TRUE(SystemLogContains(fmt::format("An error occurred while opening file \"{}\". ", c.file) + c.reason));
    rw.WriteInteger("Count", 1);
    rw.EnsureWriteSettings(false);
  }
  if (!platform::cWindows) {
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(std::filesystem::read_symlink(zero), "/dev/zero");
  }
  // The large regular file is the administrator's: kept aside before the save replaced it.
  EXPECT_NE(ReadFile(big).find("<Count>1</Count>"), std::string::npos);
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path()))
    if (entry.path().filename().string().starts_with("big.config.unreadable-")) {
      ++kept;
      EXPECT_EQ(std::filesystem::file_size(entry.path()), kMaxSettingsFileBytes + 1);
    }
  EXPECT_EQ(kept, 1);
}

TEST_F(XMLOptionsReaderWriterTest, FloatTexts) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {-1, "-1"}, {42712.6235318403, "42712.6235318403"}, {0.1, "0.1"}, {1e20, "1E20"}, {1.5e-7, "1.5E-7"},
      {123456789012345678.0, "1.23456789012346E17"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(xmlvalue::FromFloat(value), text);
}

TEST_F(XMLOptionsReaderWriterTest, BackupsAreRotated) {
  WriteFile(File(), "<R/>");
  for (int i = 0; i < 5; ++i) {
    auto rw = Open(3);
    rw->WriteInteger("Save", i);
    rw->EnsureWriteSettings(true);
  }
  EXPECT_NE(ReadFile(File()).find("<Save>4</Save>"), std::string::npos);
  EXPECT_NE(ReadFile(fTemp.File("Test.bak0.config")).find("<Save>3</Save>"), std::string::npos);
  EXPECT_NE(ReadFile(fTemp.File("Test.bak2.config")).find("<Save>1</Save>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(fTemp.File("Test.bak3.config")));
}

TEST_F(XMLOptionsReaderWriterTest, NotWellFormedFileIsReportedWithPositionAndReadAsEmpty) {
  auto rw = OpenWith("<R>\n  <A>1</B>\n</R>");
  EXPECT_EQ(rw->LastXMLParseError(), "Start-end tags mismatch at line 2, column 9");
  std::string text;
  EXPECT_FALSE(rw->ReadString("A", text));
  EXPECT_EQ(rw->ReadCurrentName(), "GlobalOptions");
}

// What the file's bytes mean is read from the file itself; what would have to be guessed is not
// read at all. Every value sits at line 3, column 9.
TEST_F(XMLOptionsReaderWriterTest, AFileIsReadInTheEncodingItNamesAndOneThatNeedsAGuessIsRefused) {
  const auto file = [](const std::string& pDeclaration, const std::string& pValue) {
    return pDeclaration + "\n<GlobalOptions>\n  <Name>" + pValue + "</Name>\n</GlobalOptions>\n";
  };
  const auto declaring = [](const char* pEncoding) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>", pEncoding);
  };
  // UTF-16 (little-endian, with its mark) of a text made of ASCII and Latin-1 characters.
  const auto utf16 = [](const std::string& pLatin1) {
    std::string bytes = "\xFF\xFE";
    for (char c : pLatin1) bytes += {c, '\0'};
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string value;  // empty: refused
    std::size_t column = 0;  // of a refusal
  };
  const Case cases[] = {
      {"UTF-8, no declaration", file("<?xml version=\"1.0\"?>", "Gr\xC3\xBC\xC3\x9F"), "Grüß"},
      {"UTF-8 with its byte-order mark", "\xEF\xBB\xBF" + file(declaring("UTF-8"), "Gr\xC3\xBC\xC3\x9F"), "Grüß"},
      {"UTF-16 with its byte-order mark", utf16(file("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "P\xE4ss")), "Päss"},
      {"ISO-8859-1", file(declaring("ISO-8859-1"), "P\xE4ss"), "Päss"},
      {"latin1, in any case", file(declaring("LATIN1"), "P\xE4ss"), "Päss"},
      {"ISO-8859-15", file(declaring("iso-8859-15"), "\xA4 \xBD"), "€ œ"},
      {"windows-1252", file(declaring("windows-1252"), "\x80 \x93x\x94 \xE4"), "€ “x” ä"},
      {"an unread encoding, ASCII only", file(declaring("ISO-8859-2"), "plain"), "plain"},
      {"Latin-1 without a declaration", file("", "P\xE4ss"), "", 10},
      {"Latin-1 declared as UTF-8", file(declaring("UTF-8"), "P\xE4ss"), "", 10},
      {"a byte windows-1252 leaves undefined", file(declaring("windows-1252"), "\x81"), "", 9},
      {"an encoding that is not read", file(declaring("ISO-8859-2"), "\xB3\xF3" "d\xBC"), "", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rw = OpenWith(c.bytes);
    std::string value;
    EXPECT_EQ(rw->ReadString("Name", value), !c.value.empty());
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(rw->FileWasRead(), !c.value.empty());
    if (c.value.empty()) {
      ASSERT_TRUE(rw->LastEncodingFailure());
      EXPECT_EQ(rw->LastEncodingFailure()->Line, 3u);
      EXPECT_EQ(rw->LastEncodingFailure()->Column, c.column);
      EXPECT_TRUE(fMessages->Contains(File() + "\" has not been read: "));
      // Never written over while it stays as it is.
      rw->WriteString("Name", "replacement");
      EXPECT_EQ(rw->EnsureWriteSettings(true), soRefused);
      EXPECT_EQ(ReadFile(File()), c.bytes);
    } else {
      EXPECT_FALSE(rw->LastEncodingFailure());
    }
  }
}

// A save writes over the file only as it was loaded or last saved by this reader/writer: a file
// that someone else has written meanwhile is left as it is and the caller told so; a file that
// has gone is written anew.
TEST_F(XMLOptionsReaderWriterTest, ASaveNeverWritesOverAFileChangedSinceItWasLoadedOrSaved) {
  const std::string loaded = "<GlobalOptions><Count>1</Count></GlobalOptions>";
  const std::string edited = "<GlobalOptions><Count>2</Count></GlobalOptions>";
  struct Case {
    const char* what;
    std::function<void(TXMLOptionsReaderWriter&)> meanwhile;
    TSaveOutcome outcome;
    bool written;
  };
  const Case cases[] = {
      {"untouched", [](TXMLOptionsReaderWriter&) {}, soSaved, true},
      {"edited", [&](TXMLOptionsReaderWriter&) { WriteFile(File(), edited); }, soFileChanged, false},
      {"edited after a save",
       [&](TXMLOptionsReaderWriter& pRw) {
         EXPECT_EQ(pRw.EnsureWriteSettings(false), soSaved);
         WriteFile(File(), edited);
       },
       soFileChanged, false},
      {"removed", [&](TXMLOptionsReaderWriter&) { std::filesystem::remove(File()); }, soSaved, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rw = OpenWith(loaded);
    rw->WriteInteger("Count", 3);
    c.meanwhile(*rw);
    EXPECT_EQ(rw->EnsureWriteSettings(false), c.outcome);
    EXPECT_EQ(ReadFile(File()).find("<Count>3</Count>") != std::string::npos, c.written) << ReadFile(File());
    if (!c.written) {
      EXPECT_EQ(ReadFile(File()), edited);
    }
  }
}

TEST_F(XMLOptionsReaderWriterTest, SaveKeepsAnUnreadableFileAsideAndWarns) {
  const std::string broken = "<GlobalOptions><MaxLogFileSize>70</MaxLogFileSize>";  // cut short
  auto rw = OpenWith(broken);
  rw->WriteInteger("MaxLogFileSize", 50);
  rw->EnsureWriteSettings(false);
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path()))
    if (entry.path().filename().string().starts_with("Test.config.unreadable-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(kept[0]), broken);
  EXPECT_NE(ReadFile(File()).find("<MaxLogFileSize>50</MaxLogFileSize>"), std::string::npos);
  EXPECT_TRUE(SystemLogContains(File()));
  EXPECT_TRUE(SystemLogContains(kept[0].string()));
  // The file name carries the local time: "Test.config.unreadable-yyyymmdd-hhnnss".
  EXPECT_EQ(kept[0].filename().string().size(), std::string("Test.config.unreadable-20261212-231500").size());

  // Once the good file is written, later saves keep nothing more.
  rw->EnsureWriteSettings(false);
  auto again = Open();
  again->EnsureWriteSettings(false);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path()))
    count += entry.path().filename().string().starts_with("Test.config.unreadable-");
  EXPECT_EQ(count, 1);
}

TEST_F(XMLOptionsReaderWriterTest, BadFilesNeverCrashAndKeepWhatIsWorthKeeping) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  deep += "3";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  const std::string big = "<GlobalOptions><Big>" + std::string(6 << 20, 'x') + "</Big><Count>3</Count></GlobalOptions>";
  struct Case {
    const char* name;
    std::string content;
    bool wellFormed;
    bool keptAside;
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"blank", " \n\t", false, false},
      {"binary", binary, false, true},
      {"text", "just text", false, true},
      {"unclosed", "<GlobalOptions><A>", false, true},
      {"several megabytes", big, true, false},
      {"other root", "<Other><Count>3</Count></Other>", true, false},
      {"deeply nested value", "<GlobalOptions><Count>" + deep + "</Count></GlobalOptions>", true, false},
      {"deeply nested foreign element", "<GlobalOptions><Other>" + deep + "</Other><Count>3</Count></GlobalOptions>", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fTemp.Path() / "case");
    std::filesystem::create_directories(fTemp.Path() / "case");
    const std::string file = fTemp.File("case/S.config");
    WriteFile(file, c.content);
    TXMLOptionsReaderWriter rw(file, "GlobalOptions", false, false, 0, true);
    EXPECT_EQ(rw.LastXMLParseError().empty(), c.wellFormed) << rw.LastXMLParseError();
    std::int32_t count = 0;
    EXPECT_EQ(rw.ReadInteger("Count", count), c.wellFormed);
    rw.WriteInteger("Count", 4);
    rw.EnsureWriteSettings(false);
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path() / "case")) {
      if (entry.path().filename().string().starts_with("S.config.unreadable-")) {
        ++kept;
        EXPECT_EQ(ReadFile(entry.path()), c.content);
      }
    }
    EXPECT_EQ(kept, c.keptAside ? 1 : 0);
    TXMLOptionsReaderWriter reread(file, "GlobalOptions", false, false, 0, true);
    EXPECT_TRUE(reread.LastXMLParseError().empty());
    EXPECT_TRUE(reread.ReadInteger("Count", count));
    EXPECT_EQ(count, 4);
    std::string bigText;
    if (c.wellFormed && reread.ReadString("Big", bigText)) {
      EXPECT_EQ(bigText.size(), std::size_t(6 << 20));
    }
  }
  // The element nested 200000 deep was kept, saved without indentation.
  EXPECT_TRUE(fMessages->Contains("Failed to indent XML document."));
}

TEST_F(XMLOptionsReaderWriterTest, FailedSaveWarnsOrRaisesAndLeavesTheOldFileWhole) {
  WriteFile(File(), "<GlobalOptions><Count>1</Count></GlobalOptions>");
  {
    TImmutable locked(File());
    if (!locked.Active()) GTEST_SKIP() << "chattr +i is not available here";
    auto rw = Open();
    rw->WriteInteger("Count", 2);
    rw->EnsureWriteSettings(false);
    EXPECT_TRUE(SystemLogContains(fmt::format("An error occurred while saving file \"{}\".", File())));
    std::int32_t count = 0;
    ASSERT_TRUE(rw->ReadInteger("Count", count));
    EXPECT_EQ(count, 2);  // the document in memory is unchanged

    auto raising = Open(0, true);
    try {
      raising->EnsureWriteSettings(false);
      ADD_FAILURE() << "no error raised";
    } catch (const EOptionsFileWriteError& error) {
      EXPECT_NE(error.ErrorCode(), 0);
      EXPECT_TRUE(std::string(error.what()).starts_with("An error occurred while saving file"));
    }
  }
  EXPECT_EQ(ReadFile(File()), "<GlobalOptions><Count>1</Count></GlobalOptions>");
  // No temporary file is left behind by the failed saves.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(XMLOptionsReaderWriterTest, ReadOnlyFolderKeepsTheUnreadableFileUntouched) {
  std::filesystem::create_directories(fTemp.Path() / "ro");
  const std::string file = fTemp.File("ro/S.config");
  WriteFile(file, "<broken");
  TImmutable locked(fTemp.File("ro"));
  if (!locked.Active()) GTEST_SKIP() << "chattr +i is not available here";
  TXMLOptionsReaderWriter rw(file, "GlobalOptions", false, false, 0, true);
  rw.EnsureWriteSettings(false);
  EXPECT_EQ(ReadFile(file), "<broken");
  // The sentence and the system's text of the failed step are apart.
  EXPECT_TRUE(SystemLogContains(fmt::format("An error occurred while saving file \"{}\". create \"{}.", file, file)));
}

TEST_F(XMLOptionsReaderWriterTest, SaveReplacesTheFileAtomically) {
  WriteFile(File(), "<GlobalOptions><Count>1</Count></GlobalOptions>");
  // Windows keeps a file's rights in its access list, which the replacement takes over; only
  // the permission bits of other systems can be looked at here. Windows also refuses to replace
  // a file that a reader holds open.
  if (!platform::cWindows) std::filesystem::permissions(File(), std::filesystem::perms(0640));
  // A reader that opened the old file keeps seeing it whole while the new one takes its name.
  std::ifstream before;
  if (!platform::cWindows) before.open(File());
  auto rw = Open();
  rw->WriteInteger("Count", 2);
  rw->EnsureWriteSettings(false);
  if (!platform::cWindows) {
    std::string old((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_EQ(old, "<GlobalOptions><Count>1</Count></GlobalOptions>");
    EXPECT_EQ(std::filesystem::status(File()).permissions(), std::filesystem::perms(0640));
  }
  EXPECT_NE(ReadFile(File()).find("<Count>2</Count>"), std::string::npos);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(XMLOptionsReaderWriterTest, FileThatCannotBeOpenedGivesAWarningAndAnEmptyDocument) {
  std::filesystem::create_directories(File());  // a folder where the file should be
  auto rw = Open();
  EXPECT_FALSE(rw->LastOpenError().empty());
  EXPECT_TRUE(SystemLogContains(fmt::format("An error occurred while opening file \"{}\".", File())));
}

TEST_F(XMLOptionsReaderWriterTest, ExclusiveUsageHoldsTheFileUntilTheSave) {
  WriteFile(File(), "<GlobalOptions/>");
  TXMLOptionsReaderWriter first(File(), "GlobalOptions", true, false, 0, true);
  TXMLOptionsReaderWriter second(File(), "GlobalOptions", true, false, 0, true);
  EXPECT_FALSE(second.LastOpenError().empty());
  first.EnsureWriteSettings(false);
  TXMLOptionsReaderWriter third(File(), "GlobalOptions", true, false, 0, true);
  EXPECT_TRUE(third.LastOpenError().empty());
}

TEST_F(XMLOptionsReaderWriterTest, StringListsAndObjectType) {
  auto rw = OpenWith("<R><L><DelimitedText>a;\"b;c\";d</DelimitedText></L></R>");
  ASSERT_TRUE(rw->MoveToChildSection("L", coNever));
  std::vector<std::string> items;
  ASSERT_TRUE(rw->ReadStrings(items));
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b;c", "d"}));
  rw->WriteStrings({"x", "y"});
  EXPECT_EQ(rw->ReadObjectType(), "TStringList");
  ASSERT_TRUE(rw->ReadStrings(items));
  EXPECT_EQ(items, (std::vector<std::string>{"x", "y"}));
  rw->MoveToFirstLevelSection();
  EXPECT_EQ(rw->ReadObjectType(), "noClassname");
}

}  // namespace
}  // namespace qelvar

namespace qelvar {
namespace {

// Helper run in a child process: replaces a large settings file over and over, alternating its
// content, until it is killed. Does nothing in a normal test run.
std::string LargeDocument(char pFill) {
  return "<GlobalOptions><Payload>" + std::string(8 << 20, pFill) + "</Payload></GlobalOptions>";
}

TEST(XMLOptionsSaveLoopHelper, SaveForever) {
  const char* file = std::getenv("QELVAR_SAVE_LOOP_FILE");
  if (file == nullptr) GTEST_SKIP() << "helper for SavesSurviveAKillAtAnyMoment";
  // Starts with the content the file does not have, and says when the first save is complete.
  const std::string documents[] = {LargeDocument('b'), LargeDocument('a')};
  platform::WriteFileAtomically(file, documents[0]);
  WriteFile(std::string(file) + ".saved", "");
  for (int i = 1;; ++i) platform::WriteFileAtomically(file, documents[i % 2]);
}

TEST_F(XMLOptionsReaderWriterTest, SavesSurviveAKillAtAnyMoment) {
  const auto self = platform::ExecutablePath();
  const std::string saved = File() + ".saved";
  WriteFile(File(), LargeDocument('a'));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(saved);
    platform::SetEnvironmentVariable("QELVAR_SAVE_LOOP_FILE", File());
    platform::TSpawnedProcess helper;
    const int error = platform::Spawn({self, {"--gtest_filter=XMLOptionsSaveLoopHelper.*"}}, helper);
    platform::SetEnvironmentVariable("QELVAR_SAVE_LOOP_FILE", std::nullopt);
    ASSERT_EQ(error, 0);
    // The kill comes only once the helper has completed a save (it waits up to 60 s for that on
    // a busy machine), then a little later each round, so that it lands in different steps.
    testing::WaitUntil([&] { return std::filesystem::exists(saved); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 10 * 10));
    platform::Kill(helper.handle);
    platform::WaitForExit(helper.handle, platform::cInfinite);
    platform::QueryExitStatus(helper.handle);
    ASSERT_TRUE(std::filesystem::exists(saved)) << "the helper was killed before it completed a save";
    const std::string content = ReadFile(File());
    ASSERT_TRUE(content == LargeDocument('a') || content == LargeDocument('b')) << "torn file after a kill";
  }
}

}  // namespace
}  // namespace qelvar
