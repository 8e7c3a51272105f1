var worthless = {
  12:1
});
var groupList = ({
  100:[0], 108:[,2]
});
var groupNames = ["Worthless","Twinkly"];
