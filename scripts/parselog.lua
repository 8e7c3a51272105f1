-- Minimal log parser: reports nothing beyond the page count.
return "{}"
