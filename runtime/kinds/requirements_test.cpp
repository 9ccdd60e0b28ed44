/*
 * Checks parse_requirements from both sides with tables of texts, then the name key and the JSON
 * form. Accepted texts must give exactly the expected records in order; refused texts must give
 * exactly one of the message constants, so the tables also fix which check wins when a text breaks
 * two rules. The tables are turned into named tests by the two parameterized suites, and the
 * refused one is instantiated three times: for grammar, duplicates and limits. The limit cases sit
 * directly on both sides of a boundary, so their byte counts must be worked out again when a limit
 * changes.
 */
#include "runtime/kinds/requirements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

using Records = std::vector<RequirementRecord>;

// Builds `count` distinct packages, numbered from 0, and puts `between` after every package line,
// the last one included. For example, package_lines(2, "\n") gives "pkg0==1.0\n\npkg1==1.0\n\n".
// The numbers keep the names apart, so a refusal cannot come from the duplicate rule by accident.
std::string package_lines(int count, const std::string& between = "") {
  std::string text;
  for (int i = 0; i < count; ++i) text += "pkg" + std::to_string(i) + "==1.0\n" + between;
  return text;
}

// The label becomes part of the test's name through the lambda at the end of the suite, so it must
// be unique within its instantiation and hold just letters, digits and underscores.
struct AcceptedCase {
  std::string label;
  std::string text;
  Records expected;
};

class RequirementsAccepted : public ::testing::TestWithParam<AcceptedCase> {};

// The ASSERT has to come first: reading `*parsed` when it holds an error is undefined. The error
// text is evaluated only when the assertion fails, so calling error() there is valid.
TEST_P(RequirementsAccepted, YieldsRecordsInFileOrder) {
  auto parsed = parse_requirements(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().expected);
}

// 1 + 99 characters, the longest name accepted. The refused table appends one more letter to it to
// get 101.
const std::string kName100 = "a" + std::string(99, 'b');

// Lengths are measured on what is left after the comment and the outer blanks are gone: "pkg==1"
// is 6 bytes, plus 506 gives 512, and the two blanks on either side do not count; nor do the 600
// characters of a comment. When adding texts with a byte order mark, split the literal if the next
// character is a hex digit: "\xBF" followed by "a" would be read as one longer escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequirementsAccepted,
    ::testing::Values(
        AcceptedCase{
            "constraint_list_with_blanks", "numpy >= 1.24 , < 2", {{"numpy", ">=1.24,<2", "numpy>=1.24,<2"}}},
        AcceptedCase{"comment_after_name", "requests  # client library", {{"requests", "", "requests"}}},
        AcceptedCase{"wildcard", "pkg==1.*", {{"pkg", "==1.*", "pkg==1.*"}}},
        AcceptedCase{"compatible_release", "pkg~=2.1", {{"pkg", "~=2.1", "pkg~=2.1"}}},
        AcceptedCase{"two_constraints", "pkg!=1.5,>1", {{"pkg", "!=1.5,>1", "pkg!=1.5,>1"}}},
        AcceptedCase{"post_release", "pkg>1.0.post1", {{"pkg", ">1.0.post1", "pkg>1.0.post1"}}},
        AcceptedCase{"name_case_kept", "Flask_Login.X<3", {{"Flask_Login.X", "<3", "Flask_Login.X<3"}}},
        AcceptedCase{"name_of_100_characters", kName100, {{kName100, "", kName100}}},
        AcceptedCase{"non_ascii_white_space_around_operator",
                     "pkg\u00A0>=\u3000"
                     "1.0 ,\u2003<2",
                     {{"pkg", ">=1.0,<2", "pkg>=1.0,<2"}}},
        AcceptedCase{"crlf_line_ends",
                     "flask==3.0\r\n\r\n# tools\r\npytest>=8\r\n",
                     {{"flask", "==3.0", "flask==3.0"}, {"pytest", ">=8", "pytest>=8"}}},
        AcceptedCase{"every_leading_byte_order_mark_removed",
                     "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFpkg",
                     {{"pkg", "", "pkg"}}},
        AcceptedCase{"only_comments_blanks_and_marks", "\xEF\xBB\xBF\xEF\xBB\xBF\n# a\n   \n\t# b\n\n", {}},
        AcceptedCase{"empty_text", "", {}},
        AcceptedCase{"names_like_archive_words",
                     "zipp\nbackports.tarfile",
                     {{"zipp", "", "zipp"}, {"backports.tarfile", "", "backports.tarfile"}}},
        AcceptedCase{"hash_anywhere_starts_a_comment", "pkg==1.0#egg=x", {{"pkg", "==1.0", "pkg==1.0"}}},
        AcceptedCase{"long_comment_does_not_count",
                     "pkg==1.0 #" + std::string(600, 'c') + "\n",
                     {{"pkg", "==1.0", "pkg==1.0"}}},
        AcceptedCase{"line_of_512_bytes",
                     "  pkg==1" + std::string(506, 'a') + "  ",
                     {{"pkg", "==1" + std::string(506, 'a'), "pkg==1" + std::string(506, 'a')}}}),
    [](const auto& info) { return info.param.label; });

// `message` is a view, which is fine for the constants of the header because they live as long as
// the program. A temporary string here would leave it dangling.
struct RefusedCase {
  std::string label;
  std::string text;
  std::string_view message;
};

class RequirementsRefused : public ::testing::TestWithParam<RefusedCase> {};

// Compares the whole message, since it is all a caller gets to tell one kind of refusal from
// another.
TEST_P(RequirementsRefused, GivesTheOneMessage) {
  auto parsed = parse_requirements(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().message);
}

// These texts are within the size limits, so the line grammar is what refuses them. In the last
// case the third line repeats the first, yet the second line is reported, because checking stops
// at the first line that fails. A lone "\r" does not end a line, so "flask\rpytest\r" is one line
// holding two names, and a byte order mark is dropped only at the very start of the text.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RequirementsRefused,
    ::testing::Values(
        RefusedCase{"include", "-r base.txt", kRequirementsUnsupportedLine},
        // Names the installer would take for an archive file in its working folder.
        RefusedCase{"wheel_file", "evil-1.0-py3-none-any.whl", kRequirementsUnsupportedLine},
        RefusedCase{"source_archive", "evil2-1.0.tar.gz", kRequirementsUnsupportedLine},
        RefusedCase{"archive_upper_case_with_version", "Evil.TGZ==1.0", kRequirementsUnsupportedLine},
        RefusedCase{"archive_among_packages", "requests\nevil.tar.lzma\nflask", kRequirementsUnsupportedLine},
        RefusedCase{"editable", "-e .", kRequirementsUnsupportedLine},
        RefusedCase{"index_option", "--index-url https://example.invalid/simple",
                    kRequirementsUnsupportedLine},
        RefusedCase{"version_control", "git+https://example.invalid/x.git", kRequirementsUnsupportedLine},
        RefusedCase{"direct_reference", "pkg @ https://example.invalid/pkg.whl",
                    kRequirementsUnsupportedLine},
        RefusedCase{"extras", "pkg[extra]==1.0", kRequirementsUnsupportedLine},
        RefusedCase{"marker", "pkg==1.0; python_version<'3.8'", kRequirementsUnsupportedLine},
        RefusedCase{"local_path", "./libs/pkg", kRequirementsUnsupportedLine},
        RefusedCase{"triple_equals", "pkg===1.0", kRequirementsUnsupportedLine},
        RefusedCase{"bare_equals", "pkg=1.0", kRequirementsUnsupportedLine},
        RefusedCase{"version_not_a_number", "pkg>=latest", kRequirementsUnsupportedLine},
        RefusedCase{"trailing_comma", "pkg>=1.0,", kRequirementsUnsupportedLine},
        RefusedCase{"hash_option", "pkg==1.0 --hash=sha256:00", kRequirementsUnsupportedLine},
        RefusedCase{"continuation", "pkg==1.0 \\\nother", kRequirementsUnsupportedLine},
        RefusedCase{"name_of_101_characters", kName100 + "c", kRequirementsUnsupportedLine},
        RefusedCase{"lone_carriage_returns_make_one_line", "flask\rpytest\r", kRequirementsUnsupportedLine},
        RefusedCase{"byte_order_mark_inside", "pkg\n\xEF\xBB\xBFother", kRequirementsUnsupportedLine},
        RefusedCase{"invalid_utf8", "pkg\xFF", kRequirementsUnsupportedLine},
        RefusedCase{"first_bad_line_wins_over_later_duplicate", "a\n-e .\na", kRequirementsUnsupportedLine}),
    [](const auto& info) { return info.param.label; });

// Every line here is valid on its own; the pair collides once both names are normalized. "A._-B"
// and "a_b" both become "a-b", and the differing version constraints make no difference.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, RequirementsRefused,
    ::testing::Values(RefusedCase{"case", "Django==4.2\ndjango>=4", kRequirementsDuplicate},
                      RefusedCase{"dot_and_dash", "zope.interface\nzope-interface", kRequirementsDuplicate},
                      RefusedCase{"underscore_and_dot", "zope_interface\nzope.interface",
                                  kRequirementsDuplicate},
                      RefusedCase{"separator_runs", "a--b\na.b", kRequirementsDuplicate},
                      RefusedCase{"mixed_runs", "A._-B==1\na_b", kRequirementsDuplicate}),
    [](const auto& info) { return info.param.label; });

// The file limit counts the raw text, before marks and blanks are removed: 3 bytes of mark plus
// 32,766 line ends is 32,769, one too many, and so is "pkg" plus 32,766 blanks. The line limit is
// tested before the grammar, so 513 dashes give the limit message. The package count also goes
// first: a 65th line that is malformed or a duplicate is still reported as over the limits.
INSTANTIATE_TEST_SUITE_P(
    Limits, RequirementsRefused,
    ::testing::Values(
        RefusedCase{"over_32_kib", std::string(32'769, '\n'), kRequirementsTooLarge},
        RefusedCase{"leading_mark_takes_it_over", "\xEF\xBB\xBF" + std::string(32'766, '\n'),
                    kRequirementsTooLarge},
        RefusedCase{"trailing_blanks_take_it_over", "pkg" + std::string(32'766, ' '), kRequirementsTooLarge},
        RefusedCase{"line_of_513_bytes", "pkg==1" + std::string(507, 'a'), kRequirementsOverLimits},
        RefusedCase{"line_of_513_bytes_before_grammar", std::string(513, '-'), kRequirementsOverLimits},
        RefusedCase{"65th_package", package_lines(65), kRequirementsOverLimits},
        RefusedCase{"65th_line_malformed", package_lines(64) + "-e .\n", kRequirementsOverLimits},
        RefusedCase{"65th_line_duplicate", package_lines(64) + "pkg0\n", kRequirementsOverLimits}),
    [](const auto& info) { return info.param.label; });

// Each package brings three more lines (empty, comment, blanks), so the text has 2 + 64 * 4 = 258
// lines. It passes because the limit of 64 counts packages, not lines.
TEST(RequirementsFile, SixtyFourPackagesAmongBlankAndCommentLinesAreAccepted) {
  auto parsed = parse_requirements("# header\n\n" + package_lines(64, "\n# note\n   \n"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 64u);
  EXPECT_EQ(parsed->front().name, "pkg0");
  EXPECT_EQ(parsed->back().requirement, "pkg63==1.0");
}

// The first line takes 11 bytes, so 32,757 blanks follow as a second line. That line is far over
// 512 bytes as written, but trims to nothing and is skipped.
TEST(RequirementsFile, ExactlyThirtyTwoKibibytesIsParsed) {
  std::string text = "flask==3.0\n";
  text += std::string(kRequirementsMaxBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), 32'768u);
  auto parsed = parse_requirements(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, (Records{{"flask", "==3.0", "flask==3.0"}}));
}

// Rewrites each "\n" as "\r\n", so that a carriage return ends up after a version, after a comment
// and after a constraint list. None of them may leak into a record.
TEST(RequirementsFile, CrlfAndLfFilesParseAlike) {
  const std::string lf = "flask==3.0\n# x\nrequests>=2 , <3\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_requirements(lf), parse_requirements(crlf));
}

// Runs may mix separators: in "A._-B_c" the three characters "._-" shrink to one dash and the
// later "_" to another, giving "a-b-c".
TEST(RequirementsFile, NormalizedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Django", "django"}, {"zope.interface", "zope-interface"}, {"a--b", "a-b"}, {"A._-B_c", "a-b-c"},
      {"x1", "x1"},
  };
  for (const auto& [name, normalized] : cases)
    EXPECT_EQ(normalize_requirement_name(name), normalized) << name;
}

// A package without constraints keeps the member "required_version" with an empty string, so
// readers find the same three members in each record. Comparing the canonical text also fixes the
// member order.
TEST(RequirementsFile, RecordsBecomeJsonWithThreeMembersInByteOrder) {
  auto parsed = parse_requirements("numpy >= 1.24 , < 2\nrequests");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(core::canonical(requirements_to_json(*parsed)),
            R"([{"name":"numpy","required_version":">=1.24,<2","requirement":"numpy>=1.24,<2"},)"
            R"({"name":"requests","required_version":"","requirement":"requests"}])");
}

}  // namespace
}  // namespace kovra::runtime
