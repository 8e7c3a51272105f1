-- Pass-through: hands the page back unchanged.
return function(input)
  return input.text
end
