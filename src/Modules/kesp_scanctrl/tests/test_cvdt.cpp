/* The data-type table: the built-in rows and their order, the lookup with the extension
 * test of object-info nodes, extension lists, the dt.ini override (a table of files, each
 * with the rows it must leave), the dump byte for byte and read back, and hostile files. */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "kesp_test_support.h"
#include "scanctrl_test_util.h"

namespace {

// Resets the table and returns the built-in array, so a test can later tell by pointer whether an
// override or a reset swapped DataTypeTable.
const scanctrl_dt_row *Builtin()
{
    ResetDataTypeTable(nullptr);
    return DataTypeTable;
}

/* Resets the table around each case. */
class CvdtTest : public ::testing::Test {
protected:
    // Both ends reset because InitDataTypeTable changes the process-wide DataTypeTable and
    // g_ulNumOfDtTable, which would otherwise carry one test's override into the next.
    void SetUp() override { ResetDataTypeTable(nullptr); }
    void TearDown() override { ResetDataTypeTable(nullptr); }
    // Writes the text as dt.ini in the scratch folder and loads it over the table; the path is
    // returned so a case can read or dump it again.
    std::string Override(const std::string &content)
    {
        std::string path = dir.Write("dt.ini", content);
        InitDataTypeTable(path.c_str());
        return path;
    }
    ScratchDir dir;
    Options options;
};

// Holds what Lookup saw, copied out before the scan result is freed so the string stays valid
// after the node is gone.
struct Node {
    std::string mime;
    int flag;
};

/* The MIME type and mismatch flag (7 = untouched) of one lookup. */
Node Lookup(int32_t major, int32_t minor, const char *ext)
{
    kesp_scan_result *result = kesp_event_new_scan_result();
    int flag = 7;
    kesp_scan_object_info *node =
        sctrl_scan_add_object_info(result, nullptr, ext, major, minor, &flag);
    Node out{node != nullptr && node->mime_type != nullptr ? node->mime_type : "<none>", flag};
    kesp_event_free_scan_result(result);
    return out;
}

TEST_F(CvdtTest, BuiltinRowsAndOrder)
{
    // 220 built-in rows; every later count of 221 means an override appended exactly one row.
    ASSERT_EQ(g_ulNumOfDtTable, 220u);
    struct Row {
        unsigned index;
        int32_t major, minor;
        const char *mime, *expected, *list;
    };
    // Spot checks across the table: row 0 is the unknown fallback, and a specific minor such as
    // 4003/3 at 122 sits before its major's catch-all 4003/-1 at 124.
    const Row rows[] = {
        {0, -2, -1, "unknown/unknown", "*", "*"},
        {3, 1, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
        {5, 3, -1, "application/octet-stream", "*", "*"},
        {8, -1, 11, "application/octet-stream", "*", ";com;"},
        {31, 28, 1, "text/html", "*",
         ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
        {122, 4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"},
        {124, 4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"},
        {168, 4045, -1, "application/octet-stream", "*", "*"},
        {199, 1000, -1, "application/octet-stream", "*", "*"},
        {217, -1, 16, "text/csv", "*", ";csv;txt;"},
        {219, 1006, -1, "font/ttf", ";ttf;", ";ttf;"},
    };
    for (const auto &r : rows) {
        const scanctrl_dt_row &row = DataTypeTable[r.index];
        EXPECT_EQ(row.major, r.major) << r.index;
        EXPECT_EQ(row.minor, r.minor) << r.index;
        EXPECT_STREQ(row.mime_type, r.mime) << r.index;
        EXPECT_STREQ(row.ext_expected, r.expected) << r.index;
        EXPECT_STREQ(row.ext_list, r.list) << r.index;
    }
    /* Keys are unique; a major's specific minors stand before its row with minor -1. */
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++) {
        // Every ordered pair is checked, so both a duplicate key and a catch-all placed ahead of
        // one of its major's specific minors fail; a first-match lookup relies on this, since a -1
        // row found first would hide the specific rows behind it.
        for (unsigned long j = 0; j < g_ulNumOfDtTable; j++) {
            const scanctrl_dt_row &a = DataTypeTable[i], &b = DataTypeTable[j];
            if (i != j) {
                EXPECT_FALSE(a.major == b.major && a.minor == b.minor) << i << " " << j;
            }
            if (a.major == b.major && a.minor != -1 && b.minor == -1) {
                EXPECT_LT(i, j) << a.major << "/" << a.minor;
            }
        }
    }
}

TEST_F(CvdtTest, LookupAndMismatchFlag)
{
    struct Case {
        int32_t major, minor;
        const char *ext;
        const char *mime;
        int flag; /* 7: untouched */
    };
    // Lookup falls back from major/minor to the major's -1 row, then to row 0. The flag stays 7
    // when the extension is in the found row's expected list or no row lists it; otherwise it is 0
    // when the found row's own ext_list holds it and 1 when only other rows do. Example: 28/5 with
    // txt resolves to 28/-1, whose list holds txt, so 0.
    const Case cases[] = {
        {28, 1, nullptr, "text/html", 7},
        {28, 5, nullptr, "text/plain", 7}, /* row 28/-1 */
        {4003, 3, nullptr, "application/x-silverlight-app", 7},
        {4003, 1, nullptr, "application/zip", 7},
        {4045, 9, nullptr, "application/octet-stream", 7},
        {99999, 0, "exe", "unknown/unknown", 7}, /* no row: the first row, flag untouched */
        {1, -1, "DOC", "application/msword", 7}, /* listed: untouched */
        {1, 0, "txt", "application/msword", 1},  /* not in the expected list */
        {18, 0, "txt", "text/plain", 0},         /* 18/-1 lists txt itself */
        {18, 0, "html", "text/plain", 1},        /* only rows of other majors list html */
        {28, 5, "txt", "text/plain", 0},         /* 18/-1 (1), 28/1 (1), 28/-1 (0) */
        {28, 5, "TXT", "text/plain", 0},
        {3, -1, "qqq", "application/octet-stream", 7}, /* no row lists it */
        {1, 6, "msg", "application/vnd.ms-outlook", 7},
        {-1, 10, "xml", "text/xml", 0},
        {4045, 1, "xlsx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         1},
    };
    for (const auto &c : cases) {
        Node node = Lookup(c.major, c.minor, c.ext);
        EXPECT_EQ(node.mime, c.mime) << c.major << "/" << c.minor;
        EXPECT_EQ(node.flag, c.flag) << c.major << "/" << c.minor << " " << (c.ext ? c.ext : "-");
    }
}

TEST_F(CvdtTest, ObjectInfoNodesAreAppendedUpToTheCap)
{
    kesp_scan_result *result = kesp_event_new_scan_result();
    sctrl_object_info_count = 2;
    kesp_scan_object_info *first =
        sctrl_scan_add_object_info(result, nullptr, "pdf", 6015, 0, nullptr);
    kesp_scan_object_info *second =
        sctrl_scan_add_object_info(result, "inner/doc.txt", nullptr, 18, 0, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->name, nullptr);
    EXPECT_STREQ(first->mime_type, "application/pdf");
    EXPECT_STREQ(first->file_ext, "pdf");
    EXPECT_EQ(first->major_type, 6015u);
    // A given name is stored wrapped in parentheses; the second node has no extension because none
    // was passed.
    EXPECT_STREQ(second->name, "(inner/doc.txt)");
    EXPECT_EQ(second->file_ext, nullptr);
    EXPECT_EQ(result->object_first, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(result->object_last, second);
    EXPECT_EQ(result->object_count, 2u);
    // The third add is refused because sctrl_object_info_count caps the result at two nodes, and
    // object_count is left at 2.
    EXPECT_EQ(sctrl_scan_add_object_info(result, nullptr, "x", 1, 1, nullptr), nullptr);
    EXPECT_EQ(result->object_count, 2u);
    EXPECT_EQ(sctrl_scan_add_object_info(nullptr, nullptr, "x", 1, 1, nullptr), nullptr);
    kesp_event_free_scan_result(result); /* frees the nodes and their texts */
}

TEST(ExtInList, FramedLowerCaseSearch)
{
    struct Case {
        const char *list, *ext;
        int found;
    };
    // 61 characters is where the comparison stops: a 62-character extension still matches a list
    // holding only its first 61.
    const std::string ext61(61, 'e'), ext62(62, 'e');
    const std::string list61 = ";" + ext61 + ";";
    // The extension is lowered and searched framed as ";ext;" in the list as one text, so "do"
    // misses while "doc;dot" hits. "*" holds no framed item, an empty extension matches only ";;",
    // and a null on either side finds nothing.
    const Case cases[] = {
        {";doc;dot;", "DOC", 1},
        {";doc;dot;", "dot", 1},
        {";doc;dot;", "do", 0},
        {";doc;dot;", "doc;dot", 1}, /* a text, not one item */
        {";doc;dot;", "", 0},
        {";;", "", 1},
        {"*", "txt", 0},
        {list61.c_str(), ext61.c_str(), 1},
        {list61.c_str(), ext62.c_str(), 1}, /* only 61 characters count */
        {nullptr, "doc", 0},
        {";doc;", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(am_engine_ext_in_list(c.list, c.ext), c.found)
            << (c.list ? c.list : "-") << " " << (c.ext ? c.ext : "-");
}

// One dt.ini text with the row count it must leave: 220 when every valid row replaced a built-in
// key or nothing was read, 221 when one new key was appended.
struct OverrideCase {
    const char *name;
    std::string file;
    unsigned long rows;
    /* lookups after reading: major, minor, expected MIME */
    std::vector<std::tuple<int32_t, int32_t, std::string>> lookups;
    const char *log; /* a line that must be logged, or none */
};

TEST_F(CvdtTest, OverrideFiles)
{
    // 5000 bytes is well past the 4095-byte line limit that the cases below pin down.
    const std::string long_line(5000, 'x');
    // Rows are read in order up to the first invalid line, and rows before it stay. A known key is
    // replaced in place and a new key is appended after all rows, so 4045/9 lands behind 4045/-1
    // and lookups never reach it. In the 4095 case "77777\t1\ta/b\t*\t;" plus the closing ";" is
    // 16 bytes, so 4079 w's give a 4095-byte line and 4080 give 4096.
    const OverrideCase cases[] = {
        {"replace",
         "[DataTypeTable]\n4003\t3\tapplication/x-test\t;TST;\t;TST;\n",
         220,
         {{4003, 3, "application/x-test"}, {4003, 1, "application/zip"}},
         nullptr},
        {"append unreachable behind 4045/-1",
         "[DataTypeTable]\n4045\t9\tapplication/x-test\t;tst;\t;tst;\n",
         221,
         {{4045, 9, "application/octet-stream"}},
         nullptr},
        {"append",
         "[DataTypeTable]\n77777\t1\tapplication/x-new\t*\t;new;\n",
         221,
         {{77777, 1, "application/x-new"}, {77777, 2, "unknown/unknown"}},
         nullptr},
        {"header ignoring case, CRLF, tab runs, blank lines",
         "[datatypetable]\r\n\r\n\t4003\t\t\t3\t\tapplication/x-a\t;a;\t\t;a;\r\n",
         220,
         {{4003, 3, "application/x-a"}},
         nullptr},
        {"lines before the section and in the second section are ignored",
         "4003\t3\tapplication/x-before\t*\t*\n[KxaObjectTypeTable]\n4003\t3\tapplication/"
         "x-obj\t*\t*\n"
         "[DataTypeTable]\n28\t1\tapplication/x-h\t*\t*\n",
         220,
         {{4003, 3, "application/x-silverlight-app"}, {28, 1, "application/x-h"}},
         nullptr},
        {"negative keys and extra fields",
         "[DataTypeTable]\n-1\t99\tapplication/x-m\t*\t*\textra\n",
         221,
         {{-1, 99, "application/x-m"}},
         nullptr},
        {"four fields end the reading",
         "[DataTypeTable]\n28\t1\tapplication/x-first\t*\t*\n1\t2\tx\ty\n4003\t3\tapplication/"
         "x-late\t*\t*\n",
         220,
         {{28, 1, "application/x-first"}, {4003, 3, "application/x-silverlight-app"}},
         "[zv_am/5] | [SCAN] Invalid line: '1','2','x','y',''\n | cvdt:"},
        {"a key that is not a number ends the reading",
         "[DataTypeTable]\nabc\t2\tapplication/x\t*\t*\n4003\t3\tapplication/x-late\t*\t*\n",
         220,
         {{4003, 3, "application/x-silverlight-app"}, {0, 2, "unknown/unknown"}},
         "[SCAN] Invalid line: 'abc','2','application/x','*','*'"},
        {"a key beyond 32 bits ends the reading",
         "[DataTypeTable]\n4294967295\t2\tapplication/x\t*\t*\n",
         220,
         {},
         "Invalid line: '4294967295'"},
        {"a line of 4096 bytes and more ends the reading",
         "[DataTypeTable]\n28\t1\tapplication/x-first\t*\t*\n5\t5\t" + long_line +
             "\t*\t*\n4003\t3\tapplication/x-late\t*\t*\n",
         220,
         {{28, 1, "application/x-first"}, {4003, 3, "application/x-silverlight-app"}},
         "Invalid line: '5','5','xxxx"},
        {"a line of 4095 bytes is read whole",
         "[DataTypeTable]\n77777\t1\ta/b\t*\t;" + std::string(4095 - 16, 'w') + ";\n", 221,
         {{77777, 1, "a/b"}},
         nullptr},
        {"one byte more ends the reading",
         "[DataTypeTable]\n77777\t1\ta/b\t*\t;" + std::string(4096 - 16, 'w') + ";\n", 220,
         {{77777, 1, "unknown/unknown"}},
         "Invalid line: '77777','1','a/b','*',';www"},
        {"a long line outside the section is skipped whole",
         "[KxaObjectTypeTable]\n" + long_line +
             "\t1\t2\t3\t4\n[DataTypeTable]\n4003\t3\tapplication/x-b\t*\t*\n",
         220,
         {{4003, 3, "application/x-b"}},
         nullptr},
        {"CR-only line ends: one line, cut at its first CR",
         "[DataTypeTable]\r4003\t3\tapplication/x-cr\t*\t*\r",
         220,
         {{4003, 3, "application/x-silverlight-app"}},
         nullptr},
        {"binary",
         std::string("[DataTypeTable]\n\x01\x02\0\t\xff\n", 22),
         220,
         {},
         "Invalid line: '\x01\x02','','','',''"},
        {"empty file", "", 220, {{28, 1, "text/html"}}, nullptr},
    };
    for (const auto &c : cases) {
        // Widens the log mask so the rejected-line messages reach the capture.
        LogMask mask(0xff);
        LogCapture log;
        Override(c.file);
        EXPECT_EQ(g_ulNumOfDtTable, c.rows) << c.name;
        for (const auto &[major, minor, mime] : c.lookups)
            EXPECT_EQ(Lookup(major, minor, nullptr).mime, mime)
                << c.name << " " << major << "/" << minor;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.Contains(c.log)) << c.name;
        } else {
            // Without an expected line, a case must not log a rejected line at all.
            EXPECT_FALSE(log.Contains("Invalid line")) << c.name;
        }
        // Reset inside the loop because each case's row count is measured against the built-in
        // 220, not against the previous case's table.
        ResetDataTypeTable(nullptr);
    }
}

TEST_F(CvdtTest, ExtensionFieldsAreLowerCased)
{
    // Upper-case extension fields are stored lower-cased while the MIME type keeps its case; the
    // lookup with "ABC" therefore matches ";abc;" and leaves the flag at 7.
    Override("[DataTypeTable]\n77777\t1\tApplication/X-Mixed\t;ABC;\t;AbC;\n");
    ASSERT_EQ(g_ulNumOfDtTable, 221u);
    const scanctrl_dt_row &row = DataTypeTable[220];
    EXPECT_STREQ(row.mime_type, "Application/X-Mixed");
    EXPECT_STREQ(row.ext_expected, ";abc;");
    EXPECT_STREQ(row.ext_list, ";abc;");
    EXPECT_EQ(Lookup(77777, 1, "ABC").flag, 7);
}

TEST_F(CvdtTest, MissingOrUnreadableFileKeepsTheBuiltinTable)
{
    // Keeps the built-in pointer to show that a missing path or a null path leaves DataTypeTable
    // as the very same array, not just an equal one.
    const scanctrl_dt_row *builtin = Builtin();
    InitDataTypeTable((dir / "missing.ini").c_str());
    EXPECT_EQ(DataTypeTable, builtin);
    InitDataTypeTable(nullptr);
    EXPECT_EQ(DataTypeTable, builtin);
    // A folder cannot be read as a file, so the table keeps its count and contents.
    InitDataTypeTable(dir.Path().c_str()); /* a folder */
    EXPECT_EQ(g_ulNumOfDtTable, 220u);
    EXPECT_STREQ(DataTypeTable[31].mime_type, "text/html");
}

TEST_F(CvdtTest, DumpIsByteForByteAndReadsBack)
{
    // One replaced row and one appended row, so the dump must show both the in-place change and
    // the new last row.
    Override(
        "[DataTypeTable]\n4003\t3\tapplication/x-test\t;tst;\t;tst;\n77777\t1\ta/b\t*\t;new;\n");
    ASSERT_EQ(g_ulNumOfDtTable, 221u);
    std::string dump = dir / "dt_cvdt.dbg";
    DumpDataTypeTable(dump.c_str());
    std::string text = ReadFile(dump);
    // rfind at position 0 is a starts-with test: the dump opens with the section header, then the
    // rows in table order, each ended by CRLF.
    EXPECT_EQ(text.rfind("[DataTypeTable]\r\n-2\t-1\tunknown/unknown\t*\t*\r\n1\t6\tapplication/"
                         "vnd.ms-outlook\t;msg;\t;msg;\r\n",
                         0),
              0u);
    EXPECT_NE(text.find("\r\n4003\t3\tapplication/x-test\t;tst;\t;tst;\r\n"), std::string::npos);
    const std::string last = "77777\t1\ta/b\t*\t;new;\r\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    size_t lines = 0;
    // Every LF must follow a CR; 222 lines are the header plus 221 rows.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at++) {
        EXPECT_EQ(text[at - 1], '\r');
        lines++;
    }
    EXPECT_EQ(lines, 222u);

    // Rows are flattened to text so the comparison holds contents, not pointers into an array that
    // the reload replaces.
    std::vector<std::string> before;
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++)
        before.push_back(std::to_string(DataTypeTable[i].major) + "/" +
                         std::to_string(DataTypeTable[i].minor) + DataTypeTable[i].mime_type +
                         DataTypeTable[i].ext_expected + DataTypeTable[i].ext_list);
    // Reading the dump back reproduces the same 221 rows in the same order: replaced keys stay in
    // place and the appended row stays last.
    InitDataTypeTable(dump.c_str());
    std::vector<std::string> after;
    for (unsigned long i = 0; i < g_ulNumOfDtTable; i++)
        after.push_back(std::to_string(DataTypeTable[i].major) + "/" +
                        std::to_string(DataTypeTable[i].minor) + DataTypeTable[i].mime_type +
                        DataTypeTable[i].ext_expected + DataTypeTable[i].ext_list);
    EXPECT_EQ(after, before);

    DumpDataTypeTable((dir / "no/such/folder/dt.dbg").c_str()); /* nothing happens */
    // A null path is accepted as well; the test only requires that neither call brings the process
    // down.
    DumpDataTypeTable(nullptr);
}

TEST_F(CvdtTest, ResetReturnsItsArgumentAndTheBuiltinTable)
{
    const scanctrl_dt_row *builtin = Builtin();
    Override("[DataTypeTable]\n28\t1\tapplication/x-h\t*\t*\n");
    EXPECT_NE(DataTypeTable, builtin);
    int marker = 0;
    // ResetDataTypeTable returns whatever pointer it is given, here an unrelated int, and restores
    // the built-in array and count.
    EXPECT_EQ(ResetDataTypeTable(&marker), &marker);
    EXPECT_EQ(DataTypeTable, builtin);
    EXPECT_EQ(g_ulNumOfDtTable, 220u);
    EXPECT_EQ(ResetDataTypeTable(nullptr), nullptr);
}

TEST_F(CvdtTest, RandomFilesNeverBreakTheTable)
{
    // A fixed seed makes all 300 files the same on every run, so a failing file can be rebuilt.
    std::mt19937 rng(132);
    static const std::string run(3000, 'z');
    const char *pieces[] = {"[DataTypeTable]",
                            "[KxaObjectTypeTable]",
                            "\t",
                            "\t\t",
                            "\n",
                            "\r\n",
                            "\r",
                            "-1",
                            "28",
                            "4003",
                            "3",
                            "x/y",
                            ";a;",
                            "*",
                            "abc",
                            run.c_str()};
    for (int round = 0; round < 300; round++) {
        std::string file;
        // Up to 39 pieces per file, and an empty file when the count is 0; the 3000-byte run
        // joined with other pieces can pass the 4095-byte line limit.
        int count = rng() % 40;
        for (int i = 0; i < count; i++)
            file += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
        // The raw bytes go to FuzzDtIni; the test fails only through what that target checks or if
        // the process dies.
        FuzzDtIni(reinterpret_cast<const uint8_t *>(file.data()), file.size());
    }
}

TEST_F(CvdtTest, FuzzCorpusReplays)
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(SCANCTRL_DTINI_CORPUS_DIR)) {
        std::string data = ReadFile(entry.path().string());
        FuzzDtIni(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        count++;
    }
    // At least four corpus files must be found, so an empty or misplaced corpus folder fails
    // instead of passing with nothing replayed.
    EXPECT_GE(count, 4);
}

}  // namespace
