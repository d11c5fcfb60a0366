-- A small application module for zv_agent.
--
-- zv_agent runs Lua code that is not part of this tree: the module named after the
-- application ("zv_agent" for the main agent), found on the Lua search path. Its
-- functions init, main and shutdown are run in turn; each returns 0 to go on, any
-- other number ends the program with that number (3 from a background worker asks the
-- supervisor to restart it). A function the module leaves out counts as 0.
--
--   zv_agent -l '/path/to/etc/examples/?.lua'        foreground: init, main, shutdown
--   zv_agent -b -l '/path/to/etc/examples/?.lua'     background: init and main, then
--                                                    shutdown once SIGTERM comes
--
-- Every step is printed and appended to example.log in the working folder
-- ("app.path.work", -w), so a background run (whose output goes nowhere) shows too.
local M = {}

local function note(step)
  local line = os.date("!%Y-%m-%dT%H:%M:%SZ") .. " " .. step
  print(line)
  local work = dom:Get("app.path.work")
  if work then
    local f = io.open(work .. "/example.log", "a")
    if f then
      f:write(line, "\n")
      f:close()
    end
  end
end

function M.init()
  note("init " .. tostring(dom:Get("app.name")) .. " " .. tostring(dom:Get("app.version")))
  return 0
end

function M.main()
  note("main background=" .. tostring(dom:Get("app.background") == true))
  return 0
end

function M.shutdown()
  note("shutdown")
  return 0
end

return M
