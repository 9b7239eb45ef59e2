// news.h: the news item of the versions document, shown once per date
// through the user-message path, and the two information pages of the menus
// (traffic shaping, the local web status server's analyzer).
#pragma once

#include "common/xml/xml_doc.h"
#include "demon/update/update_env.h"

namespace demon {

// The product element's "news" child: the first check only marks
// last_date "."; a later new date is stored and its page handed on.
void check_news(const update_env& env, cl::xml_node_ptr product);
// The language text "traffic_shaping_htm" in the browser.
void open_traffic_shaping_info(const update_env& env);
// "http://localhost:" + global.ini [All] server_port (1487) + the analyzer's path.
std::u16string analyzer_address(const update_env& env);
// The analyzer in the web console window, else in the browser.
void open_analyzer(const update_env& env);

}  // namespace demon
