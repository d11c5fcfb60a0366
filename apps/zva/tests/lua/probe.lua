-- The test application module of zv_agent: init prints the command line as "arg",
-- main prints each setting named after "--" as "key=value:type" and returns
-- ZVA_PROBE_MAIN (0 when unset); init returns ZVA_PROBE_INIT the same way.
local M = {}

function M.init()
  local lo = 0
  while arg[lo - 1] ~= nil do lo = lo - 1 end
  for i = lo, #arg do
    print(string.format("arg[%d]=%s", i, tostring(arg[i])))
  end
  print("dom0=" .. tostring(rawequal(dom0, dom)))
  return tonumber(os.getenv("ZVA_PROBE_INIT") or "0")
end

function M.main()
  for i = 1, #arg do
    local key = arg[i]
    print(string.format("%s=%s:%s", key, tostring(dom:Get(key)), dom:Type(key) or "none"))
  end
  return tonumber(os.getenv("ZVA_PROBE_MAIN") or "0")
end

function M.shutdown()
  print("shutdown")
  return 0
end

return M
