// page_template.cpp: the wizard page template's initial state.
#include "installer/wizard/page_template.h"

namespace cl {

proppage_template::proppage_template() : dlgbox_template(0, 0) { init(); }

void proppage_template::init()
{
    dlgbox_template::reset();
    style = 0x80C808C8;
    font_name = u"MS Shell Dlg";
    font_size = 8;
}

}  // namespace cl
