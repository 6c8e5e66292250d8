// The catalogue's two tables, made from the list in texts.h: entry n of
// one translates entry n of the other, and Text names entry n by the value n.
#include "app/i18n/i18n.h"

namespace tovalo_app::i18n::catalog {

const Catalog ZH_HANS = {{
#define TVL_X(name, zh, en) zh,
    TVL_I18N_CATALOG(TVL_X)
#undef TVL_X
}};

const Catalog EN = {{
#define TVL_X(name, zh, en) en,
    TVL_I18N_CATALOG(TVL_X)
#undef TVL_X
}};

}  // namespace tovalo_app::i18n::catalog
