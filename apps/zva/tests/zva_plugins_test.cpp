/* Plug-in packages: names, removal and installation over a scratch program folder,
 * with real zip packages, the agent events they leave and the heartbeat request; the
 * relay, extension-folder and virtual-appliance rules; packages that must not be
 * applied (untrusted files, links in the folder, hostile or damaged archives). */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zv_test_support.h"
#include "zv_wx_test_support.h"
#include "zv_zip_writer.h"
#include "zva_core/agent_event.h"
#include "zva_core/dom.h"
#include "zva_core/system.h"
#include "zva_plugins.h"

namespace {

// Converts through UTF-8 so wx strings can be compared with plain C strings in EXPECT_EQ.
std::string S(const wxString &s) { return std::string(s.utf8_str().data()); }

/* One line of the agent-event log. */
struct Event {
    // These are the first two '|' fields of a log line, and the tests expect seconds to equal ms /
    // 1000 by integer division.
    int64_t ms = 0, seconds = 0;
    int id = 0, severity = 0;
    std::string text;
};

// Each test gets its own scratch folder with two folders in it: bin, the program folder the
// packages are read from, and work, where the DOM's app.path.work sends the event log
// (work/zva_core/agent_events.log). log captures the wx messages that the assertions read.
class Plugins : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Verbose output at the highest level lets the "T " trace lines reach the capture, and
        // several tests assert on those lines.
        wxLog::SetVerbose(true);
        wxLog::SetLogLevel(wxLOG_Max);
        bin = scratch / "bin";
        work = scratch / "work";
        // mkdir fails on a folder that already exists, so these assertions also show that the
        // scratch folder is new for each test.
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        dom = ZvaCore::CDom::New();
        dom->Set("app.path.work", work);
        dom->Set("app.trace", "Appl");
    }
    // The DOM is given back with Release, the counterpart of CDom::New in SetUp.
    void TearDown() override { dom->Release(); }

    // Builds a new CPluginPackages on every call, over bin and an optional extension folder that
    // is empty by default. The marker points at scratch/zvva-bld, which exists only once a test
    // writes it; without it the packages behave as on an agent, not on the appliance.
    CPluginPackages Packages(const std::string &extDir = std::string())
    {
        CPluginPackages p(dom, wxString::FromUTF8(bin.c_str()), wxString::FromUTF8(extDir.c_str()));
        p.SetVmwareMarker(wxString::FromUTF8((scratch / "zvva-bld").c_str()));
        return p;
    }

    // bin has no trailing slash, so one "/" is added: Bin("sub/b.so") is "<scratch>/bin/sub/b.so".
    std::string Bin(const std::string &name) const { return bin + "/" + name; }

    // Splits the event log into lines and keeps each line that has at least the four numeric
    // fields. A last line without '\n' is still read, because end is npos there and pos jumps to
    // the end. The rest of the line, '|' included, becomes text: "1500|1|7|3|am|zva-am|/p" gives
    // ms 1500, seconds 1, id 7, severity 3 and text "am|zva-am|/p". A line with only four fields
    // leaves text empty.
    std::vector<Event> Events() const
    {
        std::vector<Event> events;
        std::string text = ReadFile(work + "/zva_core/agent_events.log");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            Event e;
            char rest[4096] = "";
            // %lld needs long long, which int64_t need not be, so the values are read into these
            // first.
            long long ms = 0, seconds = 0;
            if (sscanf(line.c_str(), "%lld|%lld|%d|%d|%4095[^\n]", &ms, &seconds, &e.id, &e.severity, rest) >= 4) {
                e.ms = ms;
                e.seconds = seconds;
                e.text = rest;
                events.push_back(e);
            }
        }
        return events;
    }

    std::vector<int> EventIds() const
    {
        std::vector<int> ids;
        for (const Event &e : Events())
            ids.push_back(e.id);
        return ids;
    }

    // True only when the key exists and holds true. Tests Remove the key between steps to see
    // whether the next run asks for a heartbeat again.
    bool Heartbeat() const
    {
        bool value = false;
        return dom->Get("zva.HeartbeatNow", value) && value;
    }

    // Declared before the other members, so the scratch folder exists before SetUp builds paths in
    // it.
    ScratchDir scratch;
    std::string bin, work;
    ZvaCore::CDom *dom = nullptr;
    WxLogCapture log;
};

} // namespace

// The name is the part of the base name between the first '-' and the next '-' or '.'. With no
// '-', it is the base name without its extension. Dashes in folder names are ignored:
// "/dir-with-dash/x.zvp" gives "x", and "pre-.zvp" gives an empty name.
TEST(PluginName, FromThePackageFileName)
{
    const struct {
        const char *file, *name;
    } cases[] = {
        {"/opt/zv_agent/zva-relay-linux.zvp", "relay"},
        {"zva-am.zvp", "am"},
        {"zva-EdgeRelay-x86_64-1.2.zvu", "EdgeRelay"},
        {"plain.zvp", "plain"},
        {"pre-.zvp", ""},
        {"-lead.zvp", "lead"},
        {"a-b-c-d", "b"},
        {"/dir-with-dash/x.zvp", "x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(S(PluginNameFromFile(c.file)), c.name) << c.file;
}

// A file that is not a ".zvu" package is left alone. With no package, the heartbeat is not
// requested.
TEST_F(Plugins, NoRemovalPackageNoEventNoHeartbeat)
{
    WriteFile(Bin("keep.txt"), "x");
    Packages().UninstallOldPlugins();
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(Heartbeat());
    EXPECT_TRUE(FileExists(Bin("keep.txt")));
}

// A ".zvu" package names the files to delete through its entries. The entry data does not matter
// ("new a" still removes a.lua). An entry for a file that does not exist ("gone.txt",
// "keep-not.lua") does not stop the removal, and the package itself is deleted afterwards.
TEST_F(Plugins, RemovalDeletesTheListedFilesAndThePackage)
{
    WriteFile(Bin("a.lua"), "a");
    ASSERT_EQ(mkdir(Bin("sub").c_str(), 0755), 0);
    WriteFile(Bin("sub/b.so"), "b");
    WriteFile(Bin("keep.lua"), "k");
    ASSERT_TRUE(WriteZip(Bin("zva-am-linux.zvu"), {{"a.lua", "new a"}, {"sub/", ""}, {"sub/b.so", "b"}, {"gone.txt", ""}}));
    ASSERT_TRUE(WriteZip(Bin("zva-fw.zvu"), {{"keep-not.lua", ""}}));
    /* The events' milliseconds come from TimeNowMillis; the bound is read from it too
     * (time() reads the kernel's coarse second, which may lag it by a tick). */
    int64_t before = ZvaCore::TimeNowMillis();
    Packages().UninstallOldPlugins();

    EXPECT_FALSE(FileExists(Bin("a.lua")));
    EXPECT_FALSE(FileExists(Bin("sub/b.so")));
    EXPECT_TRUE(FileExists(Bin("sub"))); /* folders are not deleted */
    EXPECT_TRUE(FileExists(Bin("keep.lua")));
    EXPECT_FALSE(FileExists(Bin("zva-am-linux.zvu")));
    EXPECT_FALSE(FileExists(Bin("zva-fw.zvu")));
    auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, kPluginRemoved);
    // The event text is the plug-in name, the package name without extension and the package path,
    // joined by '|'. "zva-am-linux.zvu" comes before "zva-fw.zvu" in path order.
    EXPECT_EQ(events[0].text, "am|zva-am-linux|" + Bin("zva-am-linux.zvu"));
    EXPECT_EQ(events[1].text, "fw|zva-fw|" + Bin("zva-fw.zvu"));
    EXPECT_GE(events[0].ms, before);
    EXPECT_EQ(events[0].seconds, events[0].ms / 1000);
    // Successful removals and installs use level 5 through ToSeverity; the failure cases below use
    // level 2.
    EXPECT_EQ(events[0].severity, ZvaCore::CAgentEvent::ToSeverity(5));
    EXPECT_TRUE(Heartbeat());
    EXPECT_TRUE(log.Contains("T Removing files from " + Bin("zva-am-linux.zvu"))) << ::testing::PrintToString(log.Lines());
    EXPECT_TRUE(log.Contains("T   removing: sub/b.so (1 bytes)"));
    EXPECT_TRUE(log.Contains("T Successfully removed files for plugin 'am'. Deleting '" + Bin("zva-am-linux.zvu") + "'"));
}

// Entries are written over bin: old.lua is replaced, folders are created, and the entry mode
// 0100755 (regular file, rwxr-xr-x) keeps the tool executable. Installed packages are renamed to
// ".done", and the install deletes both "Agent-Core" leftovers.
TEST_F(Plugins, InstallUnpacksOverTheProgramFolder)
{
    WriteFile(Bin("old.lua"), "old");
    WriteFile(Bin("Agent-Core-1.0.zip"), "leftover");
    WriteFile(Bin("Agent-Core"), "leftover");
    ASSERT_TRUE(WriteZip(Bin("zva-am-linux.zvp"), {{"old.lua", "new"}, {"am/", ""}, {"am/init.lua", "return 1"},
                                                   {"am/tool", "#!/bin/sh\n", 0100755}}));
    ASSERT_TRUE(WriteZip(Bin("b-second.zvp"), {{"second.lua", "2"}}));
    ASSERT_TRUE(WriteZip(Bin("plain.zvp"), {{"plain.lua", "p"}}));
    Packages().InstallNewPlugins();

    EXPECT_EQ(ReadFile(Bin("old.lua")), "new");
    EXPECT_EQ(ReadFile(Bin("am/init.lua")), "return 1");
    struct stat st;
    ASSERT_EQ(stat(Bin("am/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ReadFile(Bin("second.lua")), "2");
    EXPECT_FALSE(FileExists(Bin("zva-am-linux.zvp")));
    EXPECT_TRUE(FileExists(Bin("zva-am-linux.zvp.done")));
    EXPECT_TRUE(FileExists(Bin("b-second.zvp.done")));
    EXPECT_EQ(ReadFile(Bin("plain.lua")), "p");
    EXPECT_FALSE(FileExists(Bin("Agent-Core-1.0.zip")));
    EXPECT_FALSE(FileExists(Bin("Agent-Core")));
    auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    /* In the order of the paths; a name without '-' is the plug-in's name. */
    EXPECT_EQ(events[0].text, "second|b-second|" + Bin("b-second.zvp"));
    EXPECT_EQ(events[1].text, "plain|plain|" + Bin("plain.zvp"));
    EXPECT_EQ(events[2].text, "am|zva-am-linux|" + Bin("zva-am-linux.zvp"));
    EXPECT_EQ(events[2].id, kPluginInstalled);
    EXPECT_TRUE(Heartbeat());
    // 8 bytes is the length of "return 1".
    EXPECT_TRUE(log.Contains("T   extracting: am/init.lua (8 bytes)"));
    EXPECT_TRUE(log.Contains("T Successfully extracted files for plugin 'am'. Deleting '" + Bin("zva-am-linux.zvp") + "'"));

    /* A ".done" package is not a package: nothing happens at the next start. */
    dom->Remove("zva.HeartbeatNow");
    // The second run finds only ".done" files, so it adds no event and the heartbeat stays
    // cleared.
    Packages().InstallNewPlugins();
    EXPECT_EQ(Events().size(), 3u);
    EXPECT_FALSE(Heartbeat());
}

// Relay and edge-relay packages exclude each other. When both are present, neither is installed
// and both are deleted. When one is alone, it is installed whatever the case of its name, and the
// other's extension file in EXT is deleted. With the database and "zva_version_new" present, a
// relay package is deleted without being installed, yet it still removes the edge-relay extension.
TEST_F(Plugins, RelayRules)
{
    const struct {
        std::vector<std::string> packages;
        bool database;                  /* the agent core's database and "zva_version_new" */
        std::vector<std::string> left;  /* packages still there, not installed */
        std::vector<std::string> done;  /* installed */
        std::vector<std::string> extLeft; /* of relay.zve, erelay.zve, relayx.zve.bak */
        const char *warning;
    } cases[] = {
        {{"zva-relay.zvp", "zva-edgerelay.zvp"}, false, {}, {}, {"relay.zve", "erelay.zve", "other.zve"},
         "Deleting BIN/zva-relay.zvp and BIN/zva-edgerelay.zvp"},
        {{"zva-Relay-linux.zvp"}, false, {}, {"zva-Relay-linux.zvp"}, {"relay.zve", "other.zve"},
         "Deleting EXT/erelay.zve"},
        {{"zva-EDGERELAY.zvp"}, false, {}, {"zva-EDGERELAY.zvp"}, {"erelay.zve", "other.zve"},
         "Deleting EXT/relay.zve"},
        /* Deleted silently, but still counted for the extension folder. */
        {{"zva-relay.zvp", "zva-am.zvp"}, true, {}, {"zva-am.zvp"}, {"relay.zve", "other.zve"},
         "Deleting EXT/erelay.zve"},
        {{"zva-am.zvp"}, true, {}, {"zva-am.zvp"}, {"relay.zve", "erelay.zve", "other.zve"}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.packages[0]);
        // Every case starts from an empty bin, no zva_core folder and therefore no event log, and
        // its own extension folder holding the three ".zve" files.
        ScratchDir ext;
        RemoveTree(bin);
        RemoveTree(work + "/zva_core");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        log.Clear();
        for (const std::string &p : c.packages)
            ASSERT_TRUE(WriteZip(Bin(p), {{p + ".txt", "x"}}));
        for (const char *name : {"relay.zve", "erelay.zve", "other.zve"})
            ASSERT_TRUE(WriteZip(ext / name, {{"x.lua", "return 1"}}));
        if (c.database) {
            ASSERT_EQ(mkdir((work + "/zva_core").c_str(), 0700), 0);
            WriteFile(work + "/zva_core/zv_agent.db", "db");
            WriteFile(work + "/zva_core/settings", "zva_version_new=2.0\n");
        }
        Packages(ext.Path()).InstallNewPlugins();
        for (const std::string &p : c.done)
            EXPECT_TRUE(FileExists(Bin(p + ".done"))) << p;
        for (const std::string &p : c.packages) {
            bool kept = std::find(c.left.begin(), c.left.end(), p) != c.left.end();
            EXPECT_EQ(FileExists(Bin(p)), kept) << p;
            bool done = std::find(c.done.begin(), c.done.end(), p) != c.done.end();
            EXPECT_EQ(FileExists(Bin(p + ".txt")), done) << p;
        }
        for (const char *name : {"relay.zve", "erelay.zve", "other.zve"}) {
            bool kept = std::find(c.extLeft.begin(), c.extLeft.end(), name) != c.extLeft.end();
            EXPECT_EQ(FileExists(ext / name), kept) << name;
        }
        if (c.warning != nullptr) {
            std::string w = c.warning;
            // BIN and EXT in the expected text stand for the real folders, and every occurrence is
            // replaced.
            for (auto rep : {std::make_pair(std::string("BIN"), bin), std::make_pair(std::string("EXT"), ext.Path())}) {
                for (size_t at = w.find(rep.first); at != std::string::npos; at = w.find(rep.first))
                    w.replace(at, rep.first.size(), rep.second);
            }
            EXPECT_TRUE(log.Contains("W " + w)) << ::testing::PrintToString(log.Lines());
        } else {
            EXPECT_FALSE(log.Contains("W Deleting")) << ::testing::PrintToString(log.Lines());
        }
        // Only installed packages produce an event and the heartbeat request; deleted relay
        // packages produce neither.
        EXPECT_EQ(Events().size(), c.done.size());
        EXPECT_EQ(Heartbeat(), !c.done.empty());
        dom->Remove("zva.HeartbeatNow");
    }
}

// Without the marker, "zva-VMWARE-..." is deleted without being extracted, logged with an info
// line, and raises no event. The check is case-sensitive, so a lowercase "vmware" plug-in installs
// normally. Once the marker exists, the uppercase package installs too.
TEST_F(Plugins, VmwarePluginOnlyOnTheAppliance)
{
    ASSERT_TRUE(WriteZip(Bin("zva-VMWARE-linux.zvp"), {{"vm.lua", "x"}}));
    Packages().InstallNewPlugins();
    EXPECT_FALSE(FileExists(Bin("zva-VMWARE-linux.zvp")));
    EXPECT_FALSE(FileExists(Bin("vm.lua")));
    EXPECT_TRUE(log.Contains("I Skip to install vmware plugin in agent mode."));
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(Heartbeat()); /* it was the only package */

    /* The name's case counts: "vmware" is any plug-in. */
    ASSERT_TRUE(WriteZip(Bin("zva-VMWARE-linux.zvp"), {{"vm.lua", "x"}}));
    ASSERT_TRUE(WriteZip(Bin("zva-vmware.zvp"), {{"vm2.lua", "x"}}));
    Packages().InstallNewPlugins();
    EXPECT_TRUE(FileExists(Bin("vm2.lua")));
    // The uppercase package is skipped again in the same run that installs the lowercase one.
    EXPECT_FALSE(FileExists(Bin("vm.lua")));
    /* On the appliance it is installed like any other. */
    WriteFile(scratch / "zvva-bld", "");
    ASSERT_TRUE(WriteZip(Bin("zva-VMWARE-linux.zvp"), {{"vm.lua", "x"}}));
    Packages().InstallNewPlugins();
    EXPECT_TRUE(FileExists(Bin("vm.lua")));
    // The test sees exactly two installs: the lowercase package and the uppercase one on the
    // appliance.
    EXPECT_EQ(EventIds(), (std::vector<int>{kPluginInstalled, kPluginInstalled}));
}

/* Packages that are not applied: each keeps its place, gets its failure event, and
 * nothing outside the program folder changes. */
TEST_F(Plugins, PackagesThatMustNotBeApplied)
{
    // victim sits outside bin but can be reached through the bin/lib link. good.zip is a valid
    // package outside bin, used as a link target.
    std::string outside = scratch / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/victim", "keep");
    ASSERT_EQ(symlink(outside.c_str(), Bin("lib").c_str()), 0);
    std::string good = scratch / "good.zip";
    ASSERT_TRUE(WriteZip(good, {{"fine.lua", "x"}}));

    const struct {
        const char *what;
        std::function<void(const std::string &path)> make;
        const char *warning; /* the warning after "Plugin file '<package>' ", null: none of ours */
        bool installOnly;    /* removal reads no entry data */
    } cases[] = {
        {"entry through a link in the folder",
         [](const std::string &p) { WriteZip(p, {{"fine.lua", "x"}, {"lib/victim", "overwritten"}}); },
         "refused: entry 'lib/victim' goes through the link BIN/lib", false},
        {"entry leaving the folder", [](const std::string &p) { WriteZip(p, {{"../outside/victim", "x"}}); },
         nullptr, false},
        {"absolute entry", [&](const std::string &p) { WriteZip(p, {{outside + "/victim", "x"}}); }, nullptr, false},
        {"link entry", [](const std::string &p) { WriteZip(p, {{"victim", "../outside/victim", 0120777}}); },
         nullptr, false},
        {"damaged entry",
         [](const std::string &p) {
             WriteZip(p, {{"fine.lua", "some text to damage", 0, "", true}});
             CorruptFirstEntryData(p);
         },
         nullptr, true},
        {"not a zip", [](const std::string &p) { WriteFile(p, "this is no archive"); }, nullptr, false},
        {"a link to nothing", [&](const std::string &p) { symlink((scratch / "none.zip").c_str(), p.c_str()); },
         "isn't readable", false},
        {"writable by others",
         [&](const std::string &p) {
             WriteZip(p, {{"fine.lua", "x"}});
             // Mode 0666 sets the others' write bit, and 0664 below sets only the group's; either
             // one is refused.
             chmod(p.c_str(), 0666);
         },
         "refused: writable by group or others", false},
        {"writable by the group",
         [&](const std::string &p) {
             WriteZip(p, {{"fine.lua", "x"}});
             chmod(p.c_str(), 0664);
         },
         "refused: writable by group or others", false},
        {"a link to a package", [&](const std::string &p) { symlink(good.c_str(), p.c_str()); },
         "refused: not a regular file", false},
        {"owned by someone else",
         [&](const std::string &p) {
             WriteZip(p, {{"fine.lua", "x"}});
             // Only root can give a file to user 4321, and the loop skips this case for other
             // users.
             if (geteuid() == 0)
                 lchown(p.c_str(), 4321, 4321);
         },
         "refused: owned by user 4321", false},
    };
    // Every case runs twice: as a removal (".zvu", UninstallOldPlugins) and as an install (".zvp",
    // InstallNewPlugins).
    for (bool removal : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (removal ? " (removal)" : " (install)"));
            if (std::string(c.what) == "owned by someone else" && geteuid() != 0)
                continue; /* only root gives files away */
            if (removal && c.installOnly)
                continue;
            log.Clear();
            // Deleting the event log and resetting fine.lua to "before" lets each case see only
            // its own event and any partial extraction.
            unlink((work + "/zva_core/agent_events.log").c_str());
            WriteFile(Bin("fine.lua"), "before");
            std::string package = Bin(std::string("zva-bad") + (removal ? ".zvu" : ".zvp"));
            c.make(package);
            if (removal)
                Packages().UninstallOldPlugins();
            else
                Packages().InstallNewPlugins();
            // A refused package stays in place and is not renamed to ".done".
            EXPECT_TRUE(FileExists(package));
            EXPECT_FALSE(FileExists(package + ".done"));
            EXPECT_EQ(EventIds(), (std::vector<int>{removal ? kPluginRemoveFailed : kPluginInstallFailed}));
            auto events = Events();
            // Guards the index in case the event expectation above has already failed.
            if (!events.empty()) {
                EXPECT_EQ(events[0].severity, ZvaCore::CAgentEvent::ToSeverity(2));
            }
            // Failures request the heartbeat too.
            EXPECT_TRUE(Heartbeat());
            EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
            /* Nothing of the package was applied, not even its harmless entries. */
            EXPECT_EQ(ReadFile(Bin("fine.lua")), "before");
            if (c.warning != nullptr) {
                std::string w = c.warning;
                // Only the first BIN is replaced, since the one warning that uses it contains it
                // once.
                if (w.find("BIN") != std::string::npos)
                    w.replace(w.find("BIN"), 3, bin);
                EXPECT_TRUE(log.Contains("W Plugin file '" + package + "' " + w)) << ::testing::PrintToString(log.Lines());
            }
            // Removing the package and the heartbeat key clears the way for the next case.
            unlink(package.c_str());
            dom->Remove("zva.HeartbeatNow");
        }
    }
    // After both passes, the file outside bin is untouched, and good.zip, the target of the link
    // case, was not deleted through the link.
    EXPECT_EQ(ReadFile(outside + "/victim"), "keep");
    EXPECT_TRUE(FileExists(good));
}
