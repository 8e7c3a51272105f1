-- Pass-through: loads the requested page itself and hands it back unchanged.
return function(input)
  local params = nil
  if input.request_type == "POST" or input.raw_input_params ~= "[]" then
    params = loadstring(parse_table_string(input.raw_input_params))()
  end
  return submit_page(input.request_type, input.requestpath, params)
end
