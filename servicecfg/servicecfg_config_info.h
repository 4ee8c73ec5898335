// The config-info keys: which string array of a configuration each selects.
#pragma once

#include "servicecfg.h"

struct ServicecfgInfoRow {
	int nKey;
	const char *szKey;
	const char *szParent; // object at the top level holding the array, or null
	int nType;            // config type that a write goes to
};

// The row of nKey (exactly one table value), or null.
const ServicecfgInfoRow *ServicecfgInfoRowFind(int nKey);
