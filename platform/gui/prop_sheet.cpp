// prop_sheet.cpp: creating and destroying property-sheet pages: the page
// keeps a copy of its description and of its header texts; the template
// stays the caller's.
#include "platform/gui/prop_sheet.h"

#include <new>

namespace gui {

hpropsheetpage create_property_sheet_page_w(const prop_sheet_page_w* page)
{
    if (!page || page->size < sizeof(prop_sheet_page_w) || !page->dialog_template || !page->proc) return nullptr;
    auto* p = new (std::nothrow) prop_sheet_page_object;
    if (!p) return nullptr;
    p->description = *page;
    if ((page->flags & psp_useheadertitle) && page->header_title) p->header_title = page->header_title;
    if ((page->flags & psp_useheadersubtitle) && page->header_subtitle) p->header_subtitle = page->header_subtitle;
    p->description.header_title = nullptr;
    p->description.header_subtitle = nullptr;
    return p;
}

bool destroy_property_sheet_page(hpropsheetpage page)
{
    if (!page) return false;
    delete page;
    return true;
}

}  // namespace gui
