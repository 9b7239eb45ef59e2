// news.cpp: the news check and the information pages.
#include "demon/update/news.h"

namespace demon {

// Reports a changed news item as a user message and opens two information pages. The stored
// last_date is compared for difference, not order, so an older date also counts as new. Messages
// and pages go out through the callbacks of env.
void check_news(const update_env& env, cl::xml_node_ptr product)
{
    cl::xml_node_ptr news = cl::xml_doc::child_node(product, "news");
    if (!news) return;
    const std::u16string date = widen(cl::xml_doc::attribute_text(news, u"date"));
    std::u16string last;
    env.user_ini->get_string_fresh(update_section, u"last_date", last);
    if (last.empty()) {
        // The item present at the first check is taken as already seen.
        env.user_ini->put_string(update_section, u"last_date", u".", true);
        return;
    }
    if (date.empty() || date == last) return;
    // Stored before the url is looked at, so a date without a page is used up too and is not
    // looked at again.
    env.user_ini->put_string(update_section, u"last_date", date, true);
    const std::u16string url = widen(cl::xml_doc::attribute_text(news, u"url"));
    if (!url.empty()) env.user_message(url + u"&chkfn=1", u"");
}

void open_traffic_shaping_info(const update_env& env) { env.open_browser(env.text("traffic_shaping_htm")); }

std::u16string analyzer_address(const update_env& env)
{
    std::u16string port;
    env.global_ini->get_string_default(port, u"All", u"server_port", u"1487");
    return u"http://localhost:" + port + u"/korvalune/analyzer.htm";
}

void open_analyzer(const update_env& env)
{
    const std::u16string address = analyzer_address(env);
    if (!env.show_in_web_window(address)) env.open_browser(address);
}

}  // namespace demon
