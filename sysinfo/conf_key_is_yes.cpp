// Yes-flags of the platform defaults, and the capabilities cached from them.
#include <strings.h>

#include "sysinfo.h"

extern "C" int conf_key_is_yes(const char *szKey)
{
	if (!szKey)
		return 0;
	// Flag values are at most four characters; a longer one does not fit and
	// reads as an error, which answers no.
	char szValue[5] = {};
	if (KLIBCFileGetKeyValue(SYSINFO_DEFAULTS_CONF, szKey, szValue, sizeof(szValue), 0) < 0)
		return 0;
	return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}

namespace {
int gnUsbkelp = 0;
bool gbUsbkelpComputed = false;
int gnSupportRaid = 0;
bool gbSupportRaidComputed = false;
int gnSupportSas = -1;
} // namespace

extern "C" int conf_usbkelp(void)
{
	if (!gbUsbkelpComputed) {
		gbUsbkelpComputed = true;
		gnUsbkelp = conf_key_is_yes("usbkelp");
	}
	return gnUsbkelp;
}

extern "C" int conf_support_raid(void)
{
	if (!gbSupportRaidComputed) {
		gbSupportRaidComputed = true;
		gnSupportRaid = conf_key_is_yes("supportraid");
	}
	return gnSupportRaid;
}

extern "C" int conf_support_sas(void)
{
	if (gnSupportSas != 1 && gnSupportSas != 0)
		gnSupportSas = conf_key_is_yes("supportsas") ? 1 : 0;
	return gnSupportSas;
}
