-- Pass-through: the empty answer sends the message on to the game server.
return function(input)
  return ""
end
