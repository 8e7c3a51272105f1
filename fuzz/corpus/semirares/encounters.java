// The encounter table.
	private static final Object[][] SPECIAL_ENCOUNTERS = {
		{ "All The Rave", SEMIRARE },
		{"Bad Trip",SEMIRARE},
		{ "Lower", semirare },
		{ "Other", STOP },
		{ "Two", SEMIRARE }, { "Entries", SEMIRARE },
		{ "Split",
		  SEMIRARE },
		{ "All The Rave", SEMIRARE },
		{  "Café",   SEMIRARE   },
	};
