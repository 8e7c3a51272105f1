-- Pass-through: nothing to do after a chat message went out.
return function(input)
end
