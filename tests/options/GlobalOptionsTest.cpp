/*
 * Tests how a settings class built on TZelGlobalOptions is stored in its XML file. TSampleOptions
 * declares one property of each stored kind, and the fixture's Make binds each new instance to the
 * same temporary file and reads that file on creation. Each test writes the file, edits it by hand
 * or reads it, then checks the result with pugixml or through the reread values. The cases cover
 * element order and number formats, keeping foreign content, merging edits made outside the
 * program, refused files, command-line and destruction saves, update brackets, Assign, file-name
 * resolution and factory reset.
 */
#include <gtest/gtest.h>

#include <locale>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "OptionsTestSupport.h"
#include "options/GlobalOptions.h"
#include "options/XMLOptionsReaderWriter.h"

namespace qelvar {
namespace {

using testing::OptionsFixture;
using testing::ReadFile;
using testing::WriteFile;

// A settings class with one property of each kind the framework keeps, declared the way the
// program's settings classes declare theirs.
class TSampleOptions : public TZelGlobalOptions {
 public:
  using TZelGlobalOptions::TZelGlobalOptions;
  // The root element's Type attribute carries this name, as the first test checks.
  std::string_view ClassName() const override { return "TSampleOptions"; }
  const TPropertyTable& PersistedProperties() const override {
    using T = TSampleOptions;
    // The table is built once per process. Its entries give the element names and defaults of a
    // fresh instance, e.g. Count 7 and Name "sample". In the written file, the base table's Tag
    // element follows these. Derived has only a getter, so it is written but never read. NotStored
    // keeps Hidden out of the file. MarkDeprecated makes Old unread and removes it from the file.
    static const TPropertyTable table = TPropertyTable::Extend(
        TZelGlobalOptions::BaseProperties(),
        {
            Persisted("Flag", &T::Flag, true),
            Persisted("Count", &T::Count, 7),
            Persisted("Big", &T::Big, std::int64_t{-5}),
            Persisted("Ratio", &T::Ratio, 0.5),
            Persisted("When", &T::When, TDateTime()),
            Persisted("Name", &T::Name, std::string("sample")),
            Persisted("Derived", &T::GetDerived),
            Persisted("Hidden", &T::Hidden, std::string("h")).NotStored(),
            Persisted("Old", &T::Old, 1).MarkDeprecated(),
        });
    return table;
  }

  // The zero initialisers are replaced by the table's defaults when the instance is created: a new
  // instance holds Count 7, not 0.
  bool Flag = false;
  std::int32_t Count = 0;
  std::int64_t Big = 0;
  double Ratio = 0;
  TDateTime When;
  std::string Name;
  std::string Hidden;
  std::int32_t Old = 0;
  // Counts the calls to the Derived getter.
  int DerivedReads = 0;
  // Getter of the read-only Derived property. It is written as "True" once Count exceeds 10, e.g.
  // Count 12 in the reading-merge test.
  bool GetDerived() {
    ++DerivedReads;
    return Count > 10;
  }
};

class GlobalOptionsTest : public OptionsFixture {
 protected:
  // Every instance in a test uses this same path, so a later Make reads what an earlier one wrote.
  std::string File() const { return fTemp.File("Sample.config"); }
  // sbdNever is the default, so freeing an instance saves nothing unless a test asks.
  // ReadOptionsAfterCreation loads the file, when it exists, before Make returns.
  TOptionsPtr<TSampleOptions> Make(TSaveBeforeDestroy pSave = sbdNever) {
    TOptionsCreateParams params;
    params.SaveOptionsBeforeDestroy = pSave;
    params.FileName = File();
    params.ReadOptionsAfterCreation = true;
    return TZelGlobalOptions::Create<TSampleOptions>(params);
  }
  // Comment nodes have no name in pugixml, so they are listed as "#comment" to let tests check
  // where comments stand.
  static std::vector<std::string> ChildNames(const pugi::xml_node& pNode) {
    std::vector<std::string> names;
    for (auto child : pNode.children()) names.push_back(child.type() == pugi::node_comment ? "#comment" : child.name());
    return names;
  }
  // parse_full keeps the declaration and comment nodes. When the load fails, the file text is
  // printed with the failure.
  pugi::xml_document Parse() {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(File().c_str(), pugi::parse_full)) << ReadFile(File());
    return document;
  }
};

TEST_F(GlobalOptionsTest, NewFileHasRootAttributesAndElementsInPropertyOrder) {
  Make()->WriteOptions();
  const std::string text = ReadFile(File());
  // The exact prefix pins the declaration, a newline, the root name and the order Version,
  // AppVersion.
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GlobalOptions Version=\"2\" AppVersion="))
      << text;
  auto document = Parse();
  auto root = document.document_element();
  std::vector<std::string> attributes;
  for (auto attribute : root.attributes()) attributes.push_back(attribute.name());
  EXPECT_EQ(attributes, (std::vector<std::string>{"Version", "AppVersion", "Type"}));
  EXPECT_STREQ(root.attribute("Type").value(), "TSampleOptions");
  // Not stored, deprecated and the untouched update-check state leave no element.
  EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"Flag", "Count", "Big", "Ratio", "When", "Name", "Derived", "Tag"}));
  // Booleans are written as "True"/"False", and a default TDateTime is written as "0".
  EXPECT_STREQ(root.child_value("Flag"), "True");
  EXPECT_STREQ(root.child_value("Big"), "-5");
  EXPECT_STREQ(root.child_value("Ratio"), "0.5");
  EXPECT_STREQ(root.child_value("When"), "0");
}

// Uses the extremes: INT32 minimum, an int64 near its top (9e18 < 9.22e18), a small double, and a
// string with XML specials, a tab and UTF-8.
TEST_F(GlobalOptionsTest, ValuesRoundTripThroughTheFile) {
  {
    auto options = Make();
    options->Flag = false;
    options->Count = -2147483647 - 1;
    options->Big = 9'000'000'000'000'000'000;
    options->Ratio = 1e-7;
    options->When = TDateTime(42712.6235318403);
    options->Name = "Grüße <&> \"quoted\"\ttab";
    options->SetTag(3);
    options->WriteOptions();
  }
  auto document = Parse();
  EXPECT_STREQ(document.document_element().child_value("When"), "42712.6235318403");
  // A small double is written in exponent form with a capital E, here "1E-7" for 1e-7.
  EXPECT_STREQ(document.document_element().child_value("Ratio"), "1E-7");

  auto reread = Make();
  EXPECT_FALSE(reread->Flag);
  EXPECT_EQ(reread->Count, -2147483647 - 1);
  EXPECT_EQ(reread->Big, 9'000'000'000'000'000'000);
  EXPECT_DOUBLE_EQ(reread->Ratio, 1e-7);
  EXPECT_DOUBLE_EQ(reread->When.Value, 42712.6235318403);
  EXPECT_EQ(reread->Name, "Grüße <&> \"quoted\"\ttab");
  EXPECT_EQ(reread->GetTag(), 3);
}

// A numeric punctuation that writes "," as decimal separator, as many European locales do.
struct TCommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

TEST_F(GlobalOptionsTest, DecimalPointWhateverTheLocaleAndCommaAccepted) {
  // A process whose locale writes "," must still write "."; a file with "," is still read.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new TCommaDecimal));
  {
    auto options = Make();
    options->When = TDateTime(42712.25);
    options->Ratio = 0.75;
    options->WriteOptions();
  }
  // The previous locale is restored before parsing, so the checks and the later reading do not
  // depend on the comma facet.
  std::locale::global(previous);
  {
    auto document = Parse();
    EXPECT_STREQ(document.document_element().child_value("When"), "42712.25");
    EXPECT_STREQ(document.document_element().child_value("Ratio"), "0.75");
  }

  // A hand-written file using "," as decimal separator must still be read as 42712.5 and 0.25.
  WriteFile(File(), "<GlobalOptions><When>42712,5</When><Ratio>0,25</Ratio></GlobalOptions>");
  auto options = Make();
  EXPECT_DOUBLE_EQ(options->When.Value, 42712.5);
  EXPECT_DOUBLE_EQ(options->Ratio, 0.25);
}

TEST_F(GlobalOptionsTest, ForeignContentAndRootNameSurviveSaves) {
  WriteFile(File(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!-- kept by the administrator -->\n"
            "<MySettings Extra=\"1\" Version=\"2\">\n"
            "  <Unknown a=\"b\">text<Inner/></Unknown>\n"
            "  <!-- about count -->\n"
            "  <count>12</count>\n"
            "</MySettings>\n");
  // Three read-write cycles show that foreign content neither drifts nor multiplies across saves.
  for (int i = 0; i < 3; ++i) {
    auto options = Make();
    EXPECT_EQ(options->Count, 12);
    options->WriteOptions();
  }
  auto document = Parse();
  auto root = document.document_element();
  EXPECT_STREQ(root.name(), "MySettings");
  EXPECT_STREQ(root.attribute("Extra").value(), "1");
  // The document's first child may be the XML declaration; the administrator's comment then
  // follows it.
  EXPECT_STREQ(document.first_child().type() == pugi::node_declaration ? document.first_child().next_sibling().value()
                                                                         : document.first_child().value(),
               " kept by the administrator ");
  // Existing elements are updated where they stand, in their own letter case; new ones go last.
  const auto names = ChildNames(root);
  // Guards the three-element slice below against reading past the end.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 3)),
            (std::vector<std::string>{"Unknown", "#comment", "count"}));
  EXPECT_STREQ(root.child("Unknown").attribute("a").value(), "b");
  // The lower-case "count" is matched without regard to case, so no second "Count" element is
  // added.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Count"), 0);
  EXPECT_STREQ(root.child_value("count"), "12");
}

TEST_F(GlobalOptionsTest, FirstOfTwoSameNamedElementsIsReadAndUpdated) {
  // Only the first Count is read, 1, and only the first is updated on save; the second keeps "2".
  WriteFile(File(), "<GlobalOptions><Count>1</Count><Count>2</Count></GlobalOptions>");
  auto options = Make();
  EXPECT_EQ(options->Count, 1);
  options->Count = 5;
  options->WriteOptions();
  auto document = Parse();
  std::vector<std::string> counts;
  for (auto node : document.document_element().children("Count")) counts.push_back(node.child_value());
  EXPECT_EQ(counts, (std::vector<std::string>{"5", "2"}));
}

TEST_F(GlobalOptionsTest, UnconvertibleValuesKeepTheirValueAndAreReported) {
  struct Case {
    const char* element;
    const char* text;
  };
  // Each case breaks one typed element. Empty text counts as unconvertible for an integer.
  const Case cases[] = {{"Count", "abc"}, {"Count", ""}, {"Flag", "yes"}, {"Big", "12x"}, {"Ratio", "half"}, {"When", "1.2.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + "=" + c.text);
    // Name follows the broken element, to show that reading continues past a failure.
    WriteFile(File(), fmt::format("<GlobalOptions><{0}>{1}</{0}><Name>still read</Name></GlobalOptions>", c.element, c.text));
    std::vector<std::string> reported;
    TOptionsCreateParams params;
    params.SaveOptionsBeforeDestroy = sbdNever;
    params.FileName = File();
    // Created without ReadOptionsAfterCreation, so the explicit ReadOptions below is the only
    // read.
    auto options = TZelGlobalOptions::Create<TSampleOptions>(params);
    options->ReadOptions();
    // Every typed property keeps its table default, because only the broken one was in the file.
    EXPECT_EQ(options->Count, 7);
    EXPECT_TRUE(options->Flag);
    EXPECT_EQ(options->Big, -5);
    EXPECT_EQ(options->Ratio, 0.5);
    EXPECT_EQ(options->When.Value, 0);
    EXPECT_EQ(options->Name, "still read");
    EXPECT_TRUE(SystemLogContains(fmt::format("Error while reading settings form configuration file \"{}\".", File())));
    EXPECT_TRUE(SystemLogContains(std::string("Property name: ") + c.element));
    // Cleared so the next case cannot pass on entries logged by this one.
    fSystemLogEntries.clear();
  }
}

TEST_F(GlobalOptionsTest, BooleanTextsAndEmptyTextElement) {
  // Any non-zero number reads as true (e.g. "-3"), and the words are matched without regard to
  // case.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"-3", true}, {"TRUE", true}, {"false", false}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // An empty <Name/> sets Name to "" rather than leaving the default "sample".
    WriteFile(File(), fmt::format("<GlobalOptions><Flag>{}</Flag><Name/></GlobalOptions>", text));
    auto options = Make();
    EXPECT_EQ(options->Flag, expected);
    EXPECT_EQ(options->Name, "");
  }
}

TEST_F(GlobalOptionsTest, VersionAttributesAreRead) {
  // The file has no Version attribute, yet the last read version is expected to be 2.0.0.0.
  // AppVersion "2.22" reads as 2.2.2.
  WriteFile(File(), "<GlobalOptions AppVersion=\"2.22\"><Count>1</Count></GlobalOptions>");
  auto options = Make();
  EXPECT_EQ(options->GetLastReadVersion(), (TVersion{2, 0, 0, 0, ""}));
  EXPECT_EQ(options->GetLastReadAppVersion(), (TVersion{2, 2, 2, 0, ""}));
}

TEST_F(GlobalOptionsTest, VersionNumbers) {
  // The integer part is the major number and the first two decimals are minor and release. For
  // example, 3.07 gives 3, 0, 7 and 1.5 gives 1, 5, 0. ToNumber must reverse each case.
  const std::pair<double, TVersion> cases[] = {
      {2, {2, 0, 0, 0, ""}}, {2.22, {2, 2, 2, 0, ""}}, {1.5, {1, 5, 0, 0, ""}}, {3.07, {3, 0, 7, 0, ""}}};
  for (const auto& [number, version] : cases) {
    EXPECT_EQ(TVersion::FromNumber(number), version) << number;
    EXPECT_DOUBLE_EQ(version.ToNumber(), number);
  }
}

TEST_F(GlobalOptionsTest, CheckForUpdateOptionsWrittenOnlyWhenNotDefault) {
  {
    auto options = Make();
    options->WriteOptions();
    // While the update-check state is at its defaults, no section is written.
    EXPECT_FALSE(Parse().document_element().child("CheckForUpdateOptions"));
    options->CheckForUpdateOptions().CheckForUpdatesAutomatically = false;
    options->CheckForUpdateOptions().LatestOnlineVersion = 2.5;
    options->WriteOptions();
  }
  auto document = Parse();
  // Once changed, the state is written as a nested element carrying its own Type attribute, and it
  // is read back.
  auto section = document.document_element().child("CheckForUpdateOptions");
  ASSERT_TRUE(section);
  EXPECT_STREQ(section.attribute("Type").value(), "TCheckForUpdateOptions");
  EXPECT_STREQ(section.child_value("CheckForUpdatesAutomatically"), "False");
  auto options = Make();
  EXPECT_FALSE(options->CheckForUpdateOptions().CheckForUpdatesAutomatically);
  EXPECT_EQ(options->CheckForUpdateOptions().LatestOnlineVersion, 2.5);
}

TEST_F(GlobalOptionsTest, ReloadTakesHandEditsAndKeepsValuesOfMissingElements) {
  auto options = Make();
  options->Count = 42;
  options->Name = "in memory";
  // The hand edit uses the lower-case "name" and leaves out Count.
  WriteFile(File(), "<GlobalOptions><name>edited</name></GlobalOptions>");
  // Reload takes "edited" for Name, and keeps Count at 42 because the file has no Count element.
  options->Reload();
  EXPECT_EQ(options->Name, "edited");
  EXPECT_EQ(options->Count, 42);
}

// An administrator's edit made after the program last read or wrote the file survives the
// program's next save: the file as it is now gets only what the program changed itself.
TEST_F(GlobalOptionsTest, AnEditMadeSinceTheLastSaveIsNeverWrittenOver) {
  WriteFile(File(), "<GlobalOptions><Flag>True</Flag><Count>1</Count><Big>2</Big><Ratio>0.25</Ratio><Name>read</Name>"
                    "</GlobalOptions>");
  // The merge base is what this instance read; the first save writes Count 11 against it.
  auto options = Make();
  options->Count = 11;
  options->WriteOptions();

  std::string text = ReadFile(File());
  // An ASSERT inside the lambda returns only from the lambda, so a missing text fails the test
  // without stopping it.
  const auto replace = [&](const std::string& pOld, const std::string& pNew) {
    ASSERT_NE(text.find(pOld), std::string::npos) << pOld;
    text.replace(text.find(pOld), pOld.size(), pNew);
  };
  replace("<Name>read</Name>", "<Name>edited</Name>");
  replace("<Ratio>0.25</Ratio>", "<Ratio>0.75</Ratio><!-- the administrator's -->");
  replace("<Big>2</Big>", "");
  WriteFile(File(), text);
  options->Flag = false;   // changed by the program alone: written
  options->Ratio = 0.5;    // changed in the file as well: the file's value stays
  options->WriteOptions();

  auto document = Parse();
  auto root = document.document_element();
  EXPECT_STREQ(root.child_value("Flag"), "False");
  EXPECT_STREQ(root.child_value("Count"), "11");
  EXPECT_STREQ(root.child_value("Name"), "edited");
  EXPECT_STREQ(root.child_value("Ratio"), "0.75");
  EXPECT_FALSE(root.child("Big"));  // removed in the file: stays removed
  EXPECT_NE(ReadFile(File()).find("<!-- the administrator's -->"), std::string::npos);
  // What the file holds is what is in force.
  EXPECT_EQ(options->Name, "edited");
  EXPECT_EQ(options->Ratio, 0.75);
  EXPECT_FALSE(options->Flag);
}

// The same from a reading: an element that neither version of the file has is added, as to a
// new file; a value the program changed while the administrator left it alone is written.
TEST_F(GlobalOptionsTest, AnEditMadeSinceTheLastReadingKeepsItsValuesAndGetsTheMissingOnes) {
  WriteFile(File(), "<GlobalOptions><Count>1</Count><Name>read</Name></GlobalOptions>");
  // The instance reads Name "read"; the file is then changed to "edited" before the program saves.
  auto options = Make();
  WriteFile(File(), "<GlobalOptions><Count>1</Count><Name>edited</Name></GlobalOptions>");
  options->Count = 12;
  options->WriteOptions();
  auto document = Parse();
  auto root = document.document_element();
  EXPECT_STREQ(root.child_value("Name"), "edited");
  EXPECT_STREQ(root.child_value("Count"), "12");
  // When and Derived are in neither version of the file, so they are added as in a new file.
  EXPECT_STREQ(root.child_value("When"), "0");
  EXPECT_STREQ(root.child_value("Derived"), "True");
}

// A file changed meanwhile into one that cannot be read (an editor half-way through its save) is
// neither replaced nor set aside: the next reading tells what is wrong with it.
TEST_F(GlobalOptionsTest, AFileChangedIntoOneThatCannotBeReadIsLeftAsItIs) {
  WriteFile(File(), "<GlobalOptions><Count>1</Count></GlobalOptions>");
  auto options = Make();
  options->Count = 5;
  // A truncated document stands in the file when the save starts.
  WriteFile(File(), "<GlobalOptions><Count>");
  options->WriteOptions();
  // A second save must also leave the file untouched.
  options->WriteOptions();
  EXPECT_EQ(ReadFile(File()), "<GlobalOptions><Count>");
  // No side copy named "Sample.config." plus a suffix may be created.
  for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("Sample.config.")) << entry.path();
  EXPECT_TRUE(fMessages->Contains("has been changed while the program was using it"));
  EXPECT_EQ(options->Count, 5);
}

// A file in an encoding that would have to be guessed is not read and never written: the values
// read last stay in force, it is said once however often the file is read, and the file is read
// again as soon as it is saved in an encoding that is read.
TEST_F(GlobalOptionsTest, ARefusedFileKeepsTheValuesInUseAndIsNeverWritten) {
  WriteFile(File(), "<GlobalOptions><Name>good</Name></GlobalOptions>");
  auto options = Make();
  // The literal is split so that the escape \xE4 does not absorb the following "d" as a further
  // hex digit.
  const std::string latin1 = "<GlobalOptions>\n<Name>b\xE4" "d</Name></GlobalOptions>";
  WriteFile(File(), latin1);
  options->Reload();
  // Two reloads of the refused file must produce only one error message.
  options->Reload();
  EXPECT_EQ(options->Name, "good");
  options->Count = 3;
  options->WriteOptions();
  // The save refuses the file too, so the Latin-1 bytes stay as they are.
  EXPECT_EQ(ReadFile(File()), latin1);
  int told = 0;
  for (const auto& entry : fMessages->Entries())
    told += entry.level == mlError && entry.message.find("the byte 0xE4 is not UTF-8 at line 2, column 8") != std::string::npos;
  EXPECT_EQ(told, 1);

  // The same text in UTF-8 is accepted, and the next Reload takes its value.
  WriteFile(File(), "<GlobalOptions>\n<Name>b\xC3\xA4" "d</Name></GlobalOptions>");
  options->Reload();
  EXPECT_EQ(options->Name, "bäd");
}

TEST_F(GlobalOptionsTest, DeprecatedElementIsRemovedAndNotRead) {
  WriteFile(File(), "<GlobalOptions><Old>5</Old><Old>6</Old></GlobalOptions>");
  auto options = Make();
  // Old is not read, so it keeps its default 1 instead of 5.
  EXPECT_EQ(options->Old, 1);
  options->WriteOptions();
  auto document = Parse();
  auto root = document.document_element();
  EXPECT_STREQ(root.child_value("Old"), "5");  // the last one is removed per save
  EXPECT_EQ(std::distance(root.children("Old").begin(), root.children("Old").end()), 1);
}

TEST_F(GlobalOptionsTest, WriteOptionsIfIntendedFollowsTheCommandLine) {
  // Switches start with one "-" or "/" and are matched without regard to case. /INSTALL, -nogui
  // and /ForgetSettings stop the write, and /SaveSettings forces it back.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"/INSTALL"}, false},
      {{"-nogui"}, false},
      {{"/ForgetSettings"}, false},
      {{"/INSTALL", "/SaveSettings"}, true},
      {{"-NOGUI", "-savesettings"}, true},
      {{"NOGUI"}, true},  // without "-" or "/" it is no switch
      {{"--NOGUI"}, true},
  };
  for (const auto& [arguments, written] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // Removing the file lets the existence check reflect this case alone.
    std::filesystem::remove(File());
    // Kept alive for the whole iteration, so Make and WriteOptionsIfIntended see these arguments.
    const TScopedSettingsCommandLine commandLine(ParseCommandLine(arguments));
    auto options = Make();
    EXPECT_EQ(options->WriteOptionsIfIntended(), written);
    EXPECT_EQ(std::filesystem::exists(File()), written);
  }
}

TEST_F(GlobalOptionsTest, FreeingSavesAccordingToSaveOptionsBeforeDestroy) {
  {
    // sbdIntelligent saves the changed Count when the instance is freed at the end of the block.
    auto options = Make(sbdIntelligent);
    options->Count = 99;
  }
  EXPECT_STREQ(Parse().document_element().child_value("Count"), "99");

  std::filesystem::remove(File());
  { auto options = Make(sbdNever); }
  EXPECT_FALSE(std::filesystem::exists(File()));
  {
    auto options = Make(sbdNever);
    options->Count = 5;
    options->WriteInteger("Direct", 3);  // only the document is saved, not the properties
  }
  EXPECT_STREQ(Parse().document_element().child_value("Direct"), "3");
  EXPECT_FALSE(Parse().document_element().child("Count"));
}

TEST_F(GlobalOptionsTest, UpdateBracketsRaiseOnChangeOnceAtTheOutermostEnd) {
  auto options = Make();
  std::vector<TUpdateLevel> levels;
  options->OnChange = [&](TZelGlobalOptions&, TUpdateLevel pLevel) { levels.push_back(pLevel); };
  // The brackets nest: only the end of the outermost one raises OnChange.
  options->BeginUpdate();
  options->BeginUpdate();
  options->EndUpdate();
  EXPECT_TRUE(levels.empty());
  options->EndUpdate();
  options->ReadOptions();
  // The outermost EndUpdate and the ReadOptions each raise one repaint-level change.
  EXPECT_EQ(levels, (std::vector<TUpdateLevel>{ualRepaint, ualRepaint}));
}

TEST_F(GlobalOptionsTest, AssignCopiesEveryWritableProperty) {
  auto source = Make();
  source->Count = 11;
  source->Name = "copied";
  source->When = TDateTime(100.5);
  source->SetTag(4);
  source->CheckForUpdateOptions().LatestOnlineVersion = 3;
  TOptionsCreateParams params;
  // The target has no XML file, so only Assign gives it values.
  params.DoSaveAsXML = false;
  auto target = TZelGlobalOptions::Create<TSampleOptions>(params);
  target->Assign(*source);
  EXPECT_EQ(target->Count, 11);
  EXPECT_EQ(target->Name, "copied");
  EXPECT_EQ(target->When.Value, 100.5);
  EXPECT_EQ(target->GetTag(), 4);
  // The Tag base property and the nested update-check state are copied as well.
  EXPECT_EQ(target->CheckForUpdateOptions().LatestOnlineVersion, 3);
}

TEST_F(GlobalOptionsTest, BareFileNameResolvesBesideTheProgramOrInTheUserFolder) {
  TOptionsCreateParams params;
  params.FileName = "Bare.config";
  params.SaveOptionsBeforeDestroy = sbdNever;
  // On systems other than Windows, when no file lies beside the program, a bare name resolves
  // under XDG_CONFIG_HOME in the "ZEL Software/Qelvar" subfolder.
  if (!platform::cWindows) {  // Windows's user folder is a known folder of the account, not a variable
    platform::SetEnvironmentVariable("XDG_CONFIG_HOME", fTemp.File("xdg"));
    EXPECT_EQ(TZelGlobalOptions::Create<TSampleOptions>(params)->GetXMLFileName(),
              fTemp.File("xdg") + "/ZEL Software/Qelvar/Bare.config");
  }
  // Once a file of that name exists in the program's folder, that file is used instead.
  WriteFile(BinFolder() + "Bare.config", "<GlobalOptions/>");
  EXPECT_EQ(TZelGlobalOptions::Create<TSampleOptions>(params)->GetXMLFileName(), BinFolder() + "Bare.config");
  // A path with folders is used as given.
  params.FileName = fTemp.File("sub/Full.config");
  EXPECT_EQ(TZelGlobalOptions::Create<TSampleOptions>(params)->GetXMLFileName(), fTemp.File("sub/Full.config"));
  // Unset so the variable does not carry over into later tests.
  platform::SetEnvironmentVariable("XDG_CONFIG_HOME", std::nullopt);
}

TEST_F(GlobalOptionsTest, ResetToFactorySettingsWritesACleanDocument) {
  WriteFile(File(), "<GlobalOptions><Unknown/><Count>3</Count></GlobalOptions>");
  auto options = Make();
  // Properties return to the table defaults, and the document is rebuilt without the unknown
  // element.
  options->ResetToFactorySettings();
  EXPECT_EQ(options->Count, 7);
  options->WriteOptions();
  auto document = Parse();
  auto root = document.document_element();
  EXPECT_FALSE(root.child("Unknown"));
  EXPECT_STREQ(root.child_value("Count"), "7");
}

}  // namespace
}  // namespace qelvar
