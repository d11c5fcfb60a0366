/* engines.xml: the versions written into the elements that name the two engine
 * libraries, everything else written back as read (comments, text, entities, other
 * elements), files that are refused unchanged with their line, and the replacement that
 * never truncates the old file: a write that fails (a file-size limit stands in for a
 * full disk) leaves it whole and no temporary file behind. Also the XSLT hook. */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <tinyxml2.h>

#include "engine_test_util.h"

namespace {

const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- engine libraries of the product -->\n"
    "<Engines>\n"
    "  <engine soname=\"libbrenic.so\" version=\"0.0.0\" type=\"scan\"/>\n"
    "  <library soname=\"libcvufe.so\" version=\"1.0\"/>\n"
    "  <engine soname=\"libother.so\" version=\"9\"/>\n"
    "  <engine version=\"keep\" note=\"a &amp; b\">  two  spaces &lt;kept&gt; </engine>\n"
    "  <engine name=\"x\" soname=\"libbrenic.so\"/>\n"
    "</Engines>\n";

/* The attribute of the n-th child element of the root, or "(none)". */
std::string Attribute(const std::string &text, int child, const char *name)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str()) != tinyxml2::XML_SUCCESS)
        return "(unparsable)";
    tinyxml2::XMLElement *element = doc.FirstChildElement()->FirstChildElement();
    for (int i = 0; i < child && element != nullptr; i++)
        element = element->NextSiblingElement();
    if (element == nullptr)
        return "(no element)";
    const char *value = element->Attribute(name);
    return value != nullptr ? value : "(none)";
}

/* The files of the folder, temporary ones included, but for the engine's trace. */
std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "kx.trace")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

TEST(EngineVersions, VersionsAreWrittenAndTheRestIsKept)
{
    EngineFolder f;
    f.dir.Write("engines.xml", kDocument);
    varnis_util_standin_set_version("4.5.6");
    SetScanEngineVersion("1.500.10");
    WriteEngineVersions();
    std::string out = ReadFile(f.dir / "engines.xml");
    EXPECT_EQ(Attribute(out, 0, "version"), "1.500.10");
    EXPECT_EQ(Attribute(out, 0, "type"), "scan");
    EXPECT_EQ(Attribute(out, 1, "version"), "4.5.6");
    EXPECT_EQ(Attribute(out, 2, "version"), "9");
    EXPECT_EQ(Attribute(out, 3, "version"), "keep");
    EXPECT_EQ(Attribute(out, 3, "note"), "a & b");
    EXPECT_EQ(Attribute(out, 4, "version"), "1.500.10"); /* created when missing */
    EXPECT_NE(out.find("<!-- engine libraries of the product -->"), std::string::npos);
    EXPECT_NE(out.find("note=\"a &amp; b\""), std::string::npos);
    EXPECT_NE(out.find(">  two  spaces &lt;kept&gt; </engine>"), std::string::npos);
    EXPECT_NE(out.find("\n    <engine soname=\"libbrenic.so\""), std::string::npos); /* indented */
    EXPECT_EQ(Entries(f.dir.Path()), std::vector<std::string>{"engines.xml"});
    EXPECT_FALSE(f.log.Contains("failed"));

    /* A later engine start rewrites the same attributes. */
    SetScanEngineVersion("2.000.1");
    SetScanEngineVersion(nullptr); /* changes nothing */
    WriteEngineVersions();
    out = ReadFile(f.dir / "engines.xml");
    EXPECT_EQ(Attribute(out, 0, "version"), "2.000.1");
    EXPECT_EQ(Attribute(out, 1, "version"), "4.5.6");
}

TEST(EngineVersions, ReputationVersionStaysWhenTheUtilityReportsNone)
{
    EngineFolder f;
    f.dir.Write("engines.xml", kDocument);
    varnis_util_standin_set_version(nullptr);
    SetScanEngineVersion("1.500.10");
    WriteEngineVersions();
    std::string out = ReadFile(f.dir / "engines.xml");
    EXPECT_EQ(Attribute(out, 1, "version"), "1.0");

    /* A version reported once is kept when a later call gets none. */
    varnis_util_standin_set_version("7.7");
    WriteEngineVersions();
    varnis_util_standin_set_version(nullptr);
    f.dir.Write("engines.xml", kDocument);
    WriteEngineVersions();
    EXPECT_EQ(Attribute(ReadFile(f.dir / "engines.xml"), 1, "version"), "7.7");
}

struct RefusedFile {
    const char *name;
    const char *content; /* none: no file */
    const char *line;
};

TEST(EngineVersions, RefusedFilesAreLeftUnchanged)
{
    const RefusedFile cases[] = {
        {"missing", nullptr, "Parse engines.xml failed, rc=3"},
        {"empty", "", "Parse engines.xml failed, rc=13"},
        {"corrupt", "<Engines><engine soname=\"libbrenic.so\"", "Parse engines.xml failed, rc="},
        {"lower-case root", "<engines><e soname=\"libbrenic.so\"/></engines>",
         "Invalid root element"},
        {"other root", "<!-- c --><Libraries><e soname=\"libbrenic.so\"/></Libraries>",
         "Invalid root element"},
        /* Attributes appear once in an XML element: a second soname is not read. */
        {"two sonames", "<Engines><e soname=\"libx.so\" soname=\"libbrenic.so\"/></Engines>",
         "Parse engines.xml failed, rc=7"},
    };
    for (const RefusedFile &c : cases) {
        SCOPED_TRACE(c.name);
        EngineFolder f;
        if (c.content != nullptr)
            f.dir.Write("engines.xml", c.content);
        SetScanEngineVersion("1.000.1");
        WriteEngineVersions();
        EXPECT_TRUE(f.log.Contains(c.line));
        if (c.content != nullptr)
            EXPECT_EQ(ReadFile(f.dir / "engines.xml"), c.content);
        else
            EXPECT_FALSE(FileExists(f.dir / "engines.xml"));
        EXPECT_EQ(Entries(f.dir.Path()).size(), c.content != nullptr ? 1u : 0u);
    }
}

TEST(EngineVersions, ModeAndLinkAreKept)
{
    EngineFolder f;
    ASSERT_EQ(mkdir((f.dir / "real").c_str(), 0755), 0);
    f.dir.Write("real/engines.xml", kDocument, 0640);
    ASSERT_EQ(symlink("real/engines.xml", (f.dir / "engines.xml").c_str()), 0);
    SetScanEngineVersion("3.300.3");
    WriteEngineVersions();
    struct stat link_stat, file_stat;
    ASSERT_EQ(lstat((f.dir / "engines.xml").c_str(), &link_stat), 0);
    EXPECT_TRUE(S_ISLNK(link_stat.st_mode));
    ASSERT_EQ(stat((f.dir / "real/engines.xml").c_str(), &file_stat), 0);
    EXPECT_EQ(file_stat.st_mode & 07777, 0640u);
    EXPECT_EQ(Attribute(ReadFile(f.dir / "real/engines.xml"), 0, "version"), "3.300.3");
}

/* A write that fails half way (here at a file-size limit, as on a full disk) leaves the
 * old file whole and no temporary file. */
TEST(EngineVersions, FailedWriteLeavesTheOldFileWhole)
{
    EngineFolder f;
    f.dir.Write("engines.xml", kDocument);
    SetScanEngineVersion("1.500.10");

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    WriteEngineVersions();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_EQ(ReadFile(f.dir / "engines.xml"), kDocument);
    EXPECT_TRUE(f.log.Contains("[SCAN] Save "));
    EXPECT_EQ(Entries(f.dir.Path()), std::vector<std::string>{"engines.xml"});
}

/* A read-only file or folder is not written (root may write both, so as root the
 * write is made by an ordinary user). */
TEST(EngineVersions, ReadOnlyFileOrFolderIsLoggedAndLeft)
{
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        EngineFolder f;
        f.dir.Write("engines.xml", kDocument, folder ? 0644 : 0444);
        RunUnprivileged({f.dir.Path()}, [&] {
            if (folder) {
                ASSERT_EQ(chmod(f.dir.Path().c_str(), 0555), 0);
            }
            SetScanEngineVersion("1.500.10");
            WriteEngineVersions();
            EXPECT_EQ(ReadFile(f.dir / "engines.xml"), kDocument);
            EXPECT_TRUE(f.log.Contains("[SCAN] Save "));
            if (folder) {
                ASSERT_EQ(chmod(f.dir.Path().c_str(), 0755), 0);
            }
        });
    }
}

int g_callbacks = 0;
int CountResult(const char *, int length, void *)
{
    g_callbacks++;
    return length;
}
void CountFinal(void *) { g_callbacks++; }

TEST(EngineVersions, XsltHookDoesNothingAndSucceeds)
{
    char output[4] = "abc";
    EXPECT_EQ(xslt_init(), 0);
    EXPECT_EQ(xslt_transform("doc", "#", output, CountResult, CountFinal), 0);
    EXPECT_EQ(xslt_transform(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    xslt_fini();
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_STREQ(output, "abc");
}

}  // namespace
