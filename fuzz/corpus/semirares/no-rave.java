	private static final Object[][] SPECIAL_ENCOUNTERS = {
		{ "all the rave", SEMIRARE },
		{ "Bad Trip", SEMIRARE },
		{ "All The Rave", STOP },
	};
