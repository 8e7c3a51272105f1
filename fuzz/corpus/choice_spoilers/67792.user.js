// Pulverize helper
var worthless = {
  12:1, 13:1,
  14:10,
  15:0
});
var groupList = ({
  100:[0], 101:[1,0],
  102:[
1], 103:[3,1],
  104:[7], 106:[2
], 107:[2]
});
var groupNames = ["Worthless","Twinkly","Hot","Cold"];
