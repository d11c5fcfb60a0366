-- Stand-in of the unit-test runner "zvaunit": prints the test filter it was given,
-- lets the probe print the settings named after "--" (its main), and returns
-- ZVA_UNIT_RESULT (0 when unset).
return function(spec)
  print("zvaunit(" .. tostring(spec) .. ")")
  if zvaAppModule and zvaAppModule.main then
    zvaAppModule.main()
  end
  return tonumber(os.getenv("ZVA_UNIT_RESULT") or "0")
end
