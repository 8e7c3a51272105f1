-- Pass-through: loads the requested page itself and hands it back unchanged.
local function params_table(raw)
  local params = {}
  for _, pair in ipairs(parse_table_string(raw) or {}) do
    table.insert(params, { key = pair[1], value = pair[2] })
  end
  return params
end

return function(input)
  local params = nil
  if input.request_type == "POST" or input.raw_input_params ~= "[]" then
    params = params_table(input.raw_input_params)
  end
  return submit_page(input.request_type, input.requestpath, params)
end
