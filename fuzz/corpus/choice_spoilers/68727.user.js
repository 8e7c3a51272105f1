// ==UserScript==
var before = { 5:["Not in block","x"], };
var advOptions = {
  1:["Adventure one","spoil a","spoil b"],
  // a comment line
  007:["Lead zeros","only"],
  12:["Single"],
  13:['single','quoted'],
  14:[],
  15:["Two","a"], 16:["Three","b"],
  17:[ "Escaped \"q\"" , "back\\slash" ],
  20:["CR","x"],
  21:["Café","crème"],
  99:["Last","no comma"]
};
var after = { 30:["After","y"], };
