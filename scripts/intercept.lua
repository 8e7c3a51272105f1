-- Pass-through: loads the requested page itself, exactly as the browser asked
-- for it (the same path and query, the same form pairs), and hands it back.
return function(input)
  local url = input.requestpath .. input.requestquery
  if input.request_type ~= "POST" then
    return submit_page("GET", url)
  end
  -- raw_input_params holds the pairs of the query (one per "&"-separated
  -- part) and then those of the form; the body is the form's alone.
  local pairs = loadstring(parse_table_string(input.raw_input_params))()
  local in_query = 0
  if #input.requestquery > 1 then
    local _, ampersands = input.requestquery:gsub("&", "&")
    in_query = ampersands + 1
  end
  local form = {}
  for i = in_query + 1, #pairs do
    form[#form + 1] = pairs[i]
  end
  return submit_page("POST", url, form)
end
