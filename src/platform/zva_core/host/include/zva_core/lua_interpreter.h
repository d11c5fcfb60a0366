/* ZvaCore::CLuaInterpreter: one Lua state of the agent.
 *
 * The state has the standard libraries (when asked for) and a `print` that writes to
 * the output stream of the chunk that runs (standard output outside RunScript).
 * RunScript loads the whole input stream as one text chunk (binary chunks are
 * refused), puts it under the nargs values on top of the stack and calls it in
 * protected mode with a traceback handler: 0 and nresults values on the stack, or a
 * Lua status (LUA_ERRSYNTAX, LUA_ERRRUN, LUA_ERRMEM, LUA_ERRERR; LUA_ERRFILE when the
 * stream cannot be read) with the arguments gone and the message and traceback kept
 * for GetErrorInfo. */
#ifndef ZVA_CORE_LUA_INTERPRETER_H
#define ZVA_CORE_LUA_INTERPRETER_H

#include <iosfwd>
#include <string>

#include "zva_core/host_export.h"

struct lua_State;

namespace ZvaCore {

class ZVA_HOST_API CLuaInterpreter {
public:
    /* debug: trace every chunk run and its status under the component "Lua".
     * Throws std::bad_alloc when no state can be made. */
    CLuaInterpreter(bool debug, const std::string &name, bool openLibs);
    ~CLuaInterpreter();
    CLuaInterpreter(const CLuaInterpreter &) = delete;
    CLuaInterpreter &operator=(const CLuaInterpreter &) = delete;

    lua_State *GetState() const { return m_L; }
    const std::string &GetName() const { return m_name; }

    /* Puts path and then "<bin>/?.lua;<bin>/?/init.lua" in front of package.path, and
     * cpath and then "<bin>/?.so;<bin>/lib/?.so" in front of package.cpath; empty
     * parts are left out. False when the state has no package library. */
    bool SetPackagePaths(const std::string &bin, const std::string &path, const std::string &cpath);

    int RunScript(std::istream &in, int nargs, int nresults, const char *chunkName,
                  std::ostream &out);

    /* The last failure of RunScript: its message, then the traceback when there is one. */
    const std::string &GetErrorInfo() const { return m_errorInfo; }

private:
    lua_State *m_L;
    std::string m_name;
    bool m_debug;
    std::string m_errorInfo;
};

} // namespace ZvaCore

#endif
