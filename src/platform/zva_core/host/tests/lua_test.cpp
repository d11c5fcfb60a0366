/* The Lua interpreter (chunks, print, errors, package paths) and the archive loader
 * of the settings tree. */
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "zv_wx_test_support.h"
#include "zv_test_support.h"
#include "zv_zip_writer.h"
#include "zva_core/dom.h"
#include "zva_core/lua_interpreter.h"

using ZvaCore::CDom;
using ZvaCore::CLuaInterpreter;

namespace {

// Runs code as a chunk named test with no arguments, collects what it prints and returns the
// status from RunScript; nresults values stay on the stack.
int RunLua(CLuaInterpreter &lua, const std::string &code, std::string *out = nullptr, int nresults = 0)
{
    std::istringstream in(code);
    std::ostringstream os;
    int rc = lua.RunScript(in, 0, nresults, "test", os);
    if (out != nullptr)
        *out = os.str();
    return rc;
}

// Reads a global as text, giving <nil> when the value has no string form, and pops it so the stack
// stays balanced.
std::string Global(lua_State *L, const char *name)
{
    lua_getglobal(L, name);
    const char *s = lua_tostring(L, -1);
    std::string v = s != nullptr ? s : "<nil>";
    lua_pop(L, 1);
    return v;
}

} // namespace

TEST(LuaInterpreter, ChunkResultsStayOnTheStack)
{
    CLuaInterpreter lua(false, "zv_agent.lua", true);
    lua_State *L = lua.GetState();
    EXPECT_EQ(lua.GetName(), "zv_agent.lua");
    int top = lua_gettop(L);
    // Asking for one result keeps only the 3 of the two returned values, so the stack grows by
    // one.
    ASSERT_EQ(RunLua(lua, "return 3, 'x'", nullptr, 1), LUA_OK);
    ASSERT_EQ(lua_gettop(L), top + 1);
    EXPECT_EQ(lua_tointeger(L, -1), 3);
    lua_pop(L, 1);

    /* Arguments below the chunk reach it as "...". */
    lua_pushinteger(L, 20);
    lua_pushinteger(L, 22);
    std::istringstream in("local a, b = ...; return a + b");
    std::ostringstream os;
    // The two pushed integers are the arguments; they are consumed, and the single result 42 takes
    // their place.
    ASSERT_EQ(lua.RunScript(in, 2, 1, "sum", os), LUA_OK);
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), top);

    /* Too few values on the stack for the arguments: refused, nothing consumed. */
    std::istringstream in2("return 1");
    EXPECT_NE(lua.RunScript(in2, 3, 0, "args", os), LUA_OK);
    EXPECT_EQ(lua_gettop(L), top);
}

TEST(LuaInterpreter, PrintGoesToTheChunksStream)
{
    CLuaInterpreter lua(false, "p", true);
    std::string out;
    ASSERT_EQ(RunLua(lua, "print('a', 1, nil, true); print()", &out), LUA_OK);
    // print separates values with tabs, writes nil and true as words and ends each call with a
    // newline, so print() writes an empty line.
    EXPECT_EQ(out, "a\t1\tnil\ttrue\n\n");
    /* A print kept by the chunk writes to the stream of the chunk that runs later. */
    ASSERT_EQ(RunLua(lua, "saved = print"), LUA_OK);
    // The saved print is called during the second chunk, so it writes to that chunk's stream.
    ASSERT_EQ(RunLua(lua, "saved('later')", &out), LUA_OK);
    EXPECT_EQ(out, "later\n");
}

TEST(LuaInterpreter, ErrorsCarryMessageAndTraceback)
{
    CLuaInterpreter lua(false, "e", true);
    lua_State *L = lua.GetState();
    int top = lua_gettop(L);
    struct Case {
        const char *code;
        int status;
        const char *message;
        bool traceback;
    };
    // Syntax errors carry no traceback, while runtime errors do. A table error object without
    // __tostring is described by its type, and one with __tostring gives its text. A binary chunk
    // is refused as a syntax error.
    const Case cases[] = {
        {"local x = = 1", LUA_ERRSYNTAX, "test:1:", false},
        {"local function f() error('boom') end f()", LUA_ERRRUN, "test:1: boom", true},
        {"error({})", LUA_ERRRUN, "(error object is a table value)", true},
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))", LUA_ERRRUN, "custom", true},
        {"require('no.such.module')", LUA_ERRRUN, "module 'no.such.module' not found", true},
        {"\x1bLua", LUA_ERRSYNTAX, "attempt to load a binary chunk", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(RunLua(lua, c.code, nullptr, 1), c.status);
        EXPECT_NE(lua.GetErrorInfo().find(c.message), std::string::npos) << lua.GetErrorInfo();
        EXPECT_EQ(lua.GetErrorInfo().find("stack traceback:") != std::string::npos, c.traceback)
            << lua.GetErrorInfo();
        // Each failure leaves the stack as it was, even with one result asked for.
        EXPECT_EQ(lua_gettop(L), top);
    }
    /* A later success clears the error information. */
    EXPECT_EQ(RunLua(lua, "return"), LUA_OK);
    EXPECT_EQ(lua.GetErrorInfo(), "");
}

TEST(LuaInterpreter, UnreadableStreamIsAFileError)
{
    CLuaInterpreter lua(false, "f", true);
    std::istringstream in("return 1");
    in.setstate(std::ios::badbit);
    std::ostringstream os;
    // A stream in a bad state is reported as LUA_ERRFILE, not as a syntax error.
    EXPECT_EQ(lua.RunScript(in, 0, 0, "bad", os), LUA_ERRFILE);
}

TEST(LuaInterpreter, PackagePathsGoInFront)
{
    CLuaInterpreter lua(false, "paths", true);
    lua_State *L = lua.GetState();
    ASSERT_EQ(RunLua(lua, "own_path, own_cpath = package.path, package.cpath"), LUA_OK);
    std::string ownPath = Global(L, "own_path"), ownCpath = Global(L, "own_cpath");
    ASSERT_TRUE(lua.SetPackagePaths("/opt/zv_agent", "/x/?.lua", "/y/?.so"));
    ASSERT_EQ(RunLua(lua, "p, c = package.path, package.cpath"), LUA_OK);
    // The extra path goes first, then the root's ?.lua and ?/init.lua patterns, then the state's
    // own path; the C path does the same with ?.so and lib/?.so.
    EXPECT_EQ(Global(L, "p"), "/x/?.lua;/opt/zv_agent/?.lua;/opt/zv_agent/?/init.lua;" + ownPath);
    EXPECT_EQ(Global(L, "c"), "/y/?.so;/opt/zv_agent/?.so;/opt/zv_agent/lib/?.so;" + ownCpath);

    CLuaInterpreter lua2(false, "paths2", true);
    // Empty arguments leave both paths as they were.
    ASSERT_TRUE(lua2.SetPackagePaths("", "", ""));
    ASSERT_EQ(RunLua(lua2, "p = package.path"), LUA_OK);
    EXPECT_EQ(Global(lua2.GetState(), "p"), ownPath);

    CLuaInterpreter bare(false, "bare", false); /* no package library */
    // Without the package library there is nothing to change, so the call returns false.
    EXPECT_FALSE(bare.SetPackagePaths("/a", "b", "c"));
}

TEST(LuaInterpreter, ModulesFromPathInFront)
{
    ScratchDir scratch;
    ASSERT_EQ(mkdir((scratch / "mods").c_str(), 0700), 0);
    WriteFile(scratch / "mods/probe.lua", "return { answer = 42 }");
    CLuaInterpreter lua(false, "mods", true);
    // Only the extra Lua path is given, so probe is found through the mods folder.
    ASSERT_TRUE(lua.SetPackagePaths("", scratch / "mods/?.lua", ""));
    std::string out;
    ASSERT_EQ(RunLua(lua, "print(require('probe').answer)", &out), LUA_OK) << lua.GetErrorInfo();
    EXPECT_EQ(out, "42\n");
}

/* The archive loader: modules found in ".zve" archives of "app.lua.zippath". */
class ArchiveLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        dom = CDom::New();
        lua.reset(new CLuaInterpreter(false, "loader", true));
        // Installs the archive searcher on this state.
        dom->RegisterLoader(lua->GetState());
    }
    void TearDown() override
    {
        // The interpreter goes before the tree: closing the state drops the loader's reference,
        // and the test's own reference is given back after that.
        lua.reset(); /* the loader's reference goes with the state */
        dom->Release();
    }
    ScratchDir scratch;
    CDom *dom = nullptr;
    std::unique_ptr<CLuaInterpreter> lua;
};

TEST_F(ArchiveLoader, FindsModulesInListOrder)
{
    ASSERT_TRUE(WriteZip(scratch / "first.zve", {{"app.lua", "return 'first app'"},
                                                 {"pkg/sub.lua", "return 'sub of ' .. ..."},
                                                 {"pkg/init.lua", "return 'pkg init'"}}));
    ASSERT_TRUE(WriteZip(scratch / "second.zve", {{"app.lua", "return 'second app'"},
                                                  {"only2.lua", "return select(2, ...)"}}));
    // Empty entries and a missing archive are skipped; archives are searched in list order, so app
    // comes from first.zve.
    dom->Set(CDom::kZippathKey, ";" + scratch / "missing.zve" + ";" + scratch / "first.zve;;" +
                                    scratch / "second.zve;");
    std::string out;
    ASSERT_EQ(RunLua(*lua, "print((require('app'))); print((require('pkg.sub'))); print((require('pkg')));"
                        "print((require('only2')))",
                  &out),
              LUA_OK)
        << lua->GetErrorInfo();
    // A module gets its name as the first argument, so pkg.sub reads sub of pkg.sub, and pkg falls
    // back to pkg/init.lua. The second argument is the archive path, a colon and the entry name.
    EXPECT_EQ(out, "first app\nsub of pkg.sub\npkg init\n" + scratch / "second.zve:only2.lua\n");
}

TEST_F(ArchiveLoader, NotFoundListsEveryArchive)
{
    ASSERT_TRUE(WriteZip(scratch / "a.zve", {{"x.lua", "return 1"}}));
    dom->Set(CDom::kZippathKey, scratch / "a.zve");
    EXPECT_EQ(RunLua(*lua, "require('nothere')"), LUA_ERRRUN);
    // For each archive, the message names both places tried: the name with .lua and the name with
    // /init.lua.
    EXPECT_NE(lua->GetErrorInfo().find("no file 'nothere.lua' in archive '" + scratch / "a.zve'"),
              std::string::npos)
        << lua->GetErrorInfo();
    EXPECT_NE(lua->GetErrorInfo().find("no file 'nothere/init.lua' in archive"), std::string::npos);

    /* Without a list the searcher says nothing. */
    dom->Remove(CDom::kZippathKey);
    // With the key removed, no archive lines are added to the not-found message.
    EXPECT_EQ(RunLua(*lua, "require('nothere')"), LUA_ERRRUN);
    EXPECT_EQ(lua->GetErrorInfo().find("in archive"), std::string::npos);
}

TEST_F(ArchiveLoader, BrokenModulesAreErrorsNotCrashes)
{
    ASSERT_TRUE(WriteZip(scratch / "bad.zve", {{"syntax.lua", "return = 1"}, {"ok.lua", "return 1"}}));
    ASSERT_TRUE(WriteZip(scratch / "crc.zve", {{"crc.lua", "return 'this text gets damaged'", 0, "", true}}));
    ASSERT_TRUE(CorruptFirstEntryData(scratch / "crc.zve"));
    WriteFile(scratch / "notzip.zve", "this is not a zip archive");
    // The text file that is not an archive is passed over, and the syntax error names both archive
    // and entry. The damaged entry fails its CRC check, and ok still loads after these failures.
    dom->Set(CDom::kZippathKey, scratch / "notzip.zve;" + scratch / "bad.zve;" + scratch / "crc.zve");
    EXPECT_EQ(RunLua(*lua, "require('syntax')"), LUA_ERRRUN);
    EXPECT_NE(lua->GetErrorInfo().find("error loading module 'syntax' from '" + scratch / "bad.zve:syntax.lua'"),
              std::string::npos)
        << lua->GetErrorInfo();
    EXPECT_EQ(RunLua(*lua, "require('crc')"), LUA_ERRRUN);
    EXPECT_NE(lua->GetErrorInfo().find("CRC mismatch"), std::string::npos) << lua->GetErrorInfo();
    EXPECT_EQ(RunLua(*lua, "return require('ok')"), LUA_OK) << lua->GetErrorInfo();
}

TEST_F(ArchiveLoader, TheStateKeepsTheTreeAlive)
{
    ASSERT_TRUE(WriteZip(scratch / "m.zve", {{"m.lua", "return 'm'"}}));
    dom->Set(CDom::kZippathKey, scratch / "m.zve");
    CDom *extra = dom;
    extra->AddRef();
    // After this release the tree stays alive through the reference taken by AddRef, and TearDown
    // gives that one back through dom.
    dom->Release(); /* the test's own reference; the loader still holds one */
    dom = extra;
    std::string out;
    ASSERT_EQ(RunLua(*lua, "print((require('m')))", &out), LUA_OK);
    EXPECT_EQ(out, "m\n");
}

TEST(ArchiveLoaderPlace, SitsBeforeTheCSearchers)
{
    CDom *dom = CDom::New();
    CLuaInterpreter lua(false, "place", true);
    ASSERT_EQ(RunLua(lua, "n_before = #package.searchers; c_searcher = package.searchers[3]"), LUA_OK);
    dom->RegisterLoader(lua.GetState());
    std::string out;
    // The archive searcher takes position 3, so the count grows by one and the searcher that was
    // third moves to fourth.
    ASSERT_EQ(RunLua(lua, "print(#package.searchers - n_before, package.searchers[4] == c_searcher)", &out), LUA_OK);
    EXPECT_EQ(out, "1\ttrue\n");
    // A null state and a state without the package library are both left alone.
    dom->RegisterLoader(nullptr); /* nothing to do */
    CLuaInterpreter bare(false, "bare", false);
    dom->RegisterLoader(bare.GetState()); /* no package library: nothing to do */
    dom->Release();
}
