// wbem_provider_test.cpp: the provider's answers to WMI: enumeration, one
// object by path, storing an instance, its interfaces and counts, the
// operations it does not serve, and object path parsing.
#include "common/com/tests/wbem_fixture.h"

namespace {

using wbem = wbem_fixture;

// The path of a request: initialize fetches the class definitions from the namespace, the
// enumeration asks the row source for its cells, and the instances built from them go to the sink,
// followed by one status. Initialising has to come first, as a class without a definition can't be
// served.
TEST_F(wbem, an_enumeration_delivers_the_providers_rows)
{
    init_sink started;
    ASSERT_EQ(cl::wmi_connect(&ns, u"root\\tumo"), com::s_ok);
    ASSERT_EQ(initialize(ns, started), com::s_ok);
    EXPECT_EQ(started.statuses, (std::vector<int32_t>{com::wbem_s_initialized}));
    // Six cells for a class of three properties, thus two instances: cells 0 to 2 make the first
    // and 3 to 5 the second.
    source.rows = {u32(1), com::variant_of_text(u"lan"), u64(5000000000), u32(4000000000), com::variant_of_text(u"wan"),
                   u64(7)};
    recording_sink sink;
    EXPECT_EQ(provider->create_instance_enum_async(u"korvalune_perf_data", 0, nullptr, &sink), com::s_ok);
    // Both instances arrive in a single indicate call, not in one call each.
    EXPECT_EQ(sink.indicate_counts, (std::vector<int32_t>{2}));
    ASSERT_EQ(sink.instances.size(), 2u);
    // A uint32 travels as VT_I4 and a uint64 as a string, which is how WMI represents them in
    // variants. 5000000000 would not fit 32 bits and arrives whole as text.
    EXPECT_EQ(sink.instances[0], (std::vector<std::string>{"__CLASS=s:korvalune_perf_data", "port_num=i4:1",
                                                           "port_name=s:lan", "bytes=s:5000000000"}));
    // A uint32 past the VT_I4 range does not convert: the property stays empty.
    EXPECT_EQ(sink.instances[1][1], "port_num=vt0");
    EXPECT_EQ(sink.statuses, (std::vector<com::hresult>{com::s_ok}));
}

TEST_F(wbem, an_empty_enumeration_and_unknown_classes)
{
    init_sink started;
    ASSERT_EQ(cl::wmi_connect(&ns, u"root\\tumo"), com::s_ok);
    ASSERT_EQ(initialize(ns, started), com::s_ok);
    recording_sink sink;
    EXPECT_EQ(provider->create_instance_enum_async(u"korvalune_perf_data", 0, nullptr, &sink), com::s_ok);
    // With no rows the sink is still called once with a count of 0, and the enumeration ends as a
    // success.
    EXPECT_EQ(sink.indicate_counts, (std::vector<int32_t>{0}));
    EXPECT_EQ(sink.statuses, (std::vector<com::hresult>{com::s_ok}));
    recording_sink other;
    // The provider matches class names by exact case, so the upper-case spelling is an unknown
    // class. The error is both returned and sent to the sink.
    EXPECT_EQ(provider->create_instance_enum_async(u"KORVALUNE_PERF_DATA", 0, nullptr, &other),
              com::wbem_e_invalid_class);
    EXPECT_TRUE(other.indicate_counts.empty());
    EXPECT_EQ(other.statuses, (std::vector<com::hresult>{com::wbem_e_invalid_class}));
    // A single-object request that finds nothing reports by its return value alone, unlike the
    // enumeration above.
    EXPECT_EQ(provider->get_object_async(u"absent.port_num=1", 0, nullptr, &other), com::wbem_e_not_found);
    EXPECT_EQ(other.statuses.size(), 1u);   // the sink was not called again
}

TEST_F(wbem, one_object_by_its_path)
{
    init_sink started;
    ASSERT_EQ(cl::wmi_connect(&ns, u"root\\tumo"), com::s_ok);
    ASSERT_EQ(initialize(ns, started), com::s_ok);
    recording_sink sink;
    // The source has nothing in found yet, so the request fails, but only after the source was
    // asked. The key value reaches it as the text "2", not as a number.
    EXPECT_EQ(provider->get_object_async(u"korvalune_perf_data.port_num=2", 0, nullptr, &sink), com::wbem_e_not_found);
    EXPECT_EQ(source.asked_names, (std::vector<std::u16string>{u"port_num"}));
    EXPECT_EQ(source.asked_values, (std::vector<std::u16string>{u"2"}));
    EXPECT_TRUE(sink.statuses.empty());
    source.found = {u32(2), com::variant_of_text(u"wan"), u64(9)};
    // The same object named another way: with the namespace in front, without a key name and with
    // the value quoted. The missing name is filled in with port_num, the class's one key.
    EXPECT_EQ(provider->get_object_async(u"tumo:korvalune_perf_data=\"2\"", 0, nullptr, &sink), com::s_ok);
    EXPECT_EQ(sink.indicate_counts, (std::vector<int32_t>{1}));
    EXPECT_EQ(sink.instances.at(0), (std::vector<std::string>{"__CLASS=s:korvalune_perf_data", "port_num=i4:2",
                                                              "port_name=s:wan", "bytes=s:9"}));
    EXPECT_EQ(sink.statuses, (std::vector<com::hresult>{com::s_ok}));
    // A path that does not parse asks nobody.
    source.asked_names.clear();
    // The path ends before any "=", so parsing fails. The list was emptied just before, so its
    // staying empty shows that the source was not reached.
    EXPECT_EQ(provider->get_object_async(u"korvalune_perf_data.port_num", 0, nullptr, &sink), com::wbem_e_not_found);
    EXPECT_TRUE(source.asked_names.empty());
}

TEST_F(wbem, storing_an_instance_goes_to_the_row_source)
{
    init_sink started;
    ASSERT_EQ(cl::wmi_connect(&ns, u"root\\tumo"), com::s_ok);
    ASSERT_EQ(initialize(ns, started), com::s_ok);
    // The definition belongs to the provider, which got it in initialize, so the test only borrows
    // it. Indexing the map would add an empty entry for an unknown name, so the next check stops
    // the test before a null definition is used.
    com::iwbem_class_object* definition = provider->classes[u"korvalune_perf_data"].definition;
    ASSERT_NE(definition, nullptr);
    com::iwbem_class_object* instance = nullptr;
    ASSERT_EQ(definition->spawn_instance(0, &instance), com::s_ok);
    com::variant name = com::variant_of_text(u"lan");
    instance->put(u"port_name", 0, &name, 0);
    // The instance keeps its own copy of the value, so the test's variant can be cleared before
    // the instance is stored.
    com::variant_clear(&name);
    recording_sink sink;
    EXPECT_EQ(provider->put_instance_async(instance, 0, nullptr, &sink), com::s_ok);
    EXPECT_EQ(source.put_class, u"korvalune_perf_data");
    // The source receives all properties and not just those that were set: the class name comes
    // first, and the two never assigned arrive as null.
    EXPECT_EQ(source.put_pairs, (std::vector<std::string>{"__CLASS=korvalune_perf_data", "port_num=null",
                                                           "port_name=lan", "bytes=null"}));
    // A refusal by the source becomes an access-denied result, again both returned and sent to the
    // sink. The sink serves both requests, so its list holds one status for each.
    source.accept = false;
    EXPECT_EQ(provider->put_instance_async(instance, 0, nullptr, &sink), com::wbem_e_access_denied);
    EXPECT_EQ(sink.statuses, (std::vector<com::hresult>{com::s_ok, com::wbem_e_access_denied}));
    instance->release();
}

TEST_F(wbem, initialize_needs_a_namespace_and_fetches_definitions)
{
    init_sink started;
    // Without a namespace the call fails, and the init sink hears of it too, so WMI is not left
    // waiting for a status.
    EXPECT_EQ(initialize(nullptr, started), com::wbem_e_invalid_parameter);
    EXPECT_EQ(started.statuses, (std::vector<int32_t>{com::wbem_e_invalid_parameter}));
    // A class the namespace lacks has no definition: its requests fail.
    provider->add_class(u"missing_class", {{u"a", 8}});
    ASSERT_EQ(cl::wmi_connect(&ns, u"root\\tumo"), com::s_ok);
    // A class the namespace does not know fails only its own requests; initialising as a whole
    // succeeds and the other class gets its definition.
    EXPECT_EQ(initialize(ns, started), com::s_ok);
    EXPECT_NE(provider->classes[u"korvalune_perf_data"].definition, nullptr);
    EXPECT_EQ(provider->classes[u"missing_class"].definition, nullptr);
    recording_sink sink;
    // The provider knows this class but has no definition for it, hence the general failure here
    // and not the invalid-class error that a name it was never given yields.
    EXPECT_EQ(provider->create_instance_enum_async(u"missing_class", 0, nullptr, &sink), com::wbem_e_failed);
    EXPECT_EQ(sink.statuses, (std::vector<com::hresult>{com::wbem_e_failed}));
}

TEST_F(wbem, interfaces_counts_and_the_operations_not_served)
{
    void* out = nullptr;
    EXPECT_EQ(provider->query_interface(com::iid_iwbem_locator, &out), com::e_nointerface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(provider->query_interface(com::iid_iunknown, nullptr), com::e_pointer);
    com::iwbem_property_provider* properties = nullptr;
    ASSERT_EQ(provider->query_interface(com::iid_iwbem_property_provider, reinterpret_cast<void**>(&properties)),
              com::s_ok);
    com::iwbem_shutdown* shutdown = nullptr;
    ASSERT_EQ(provider->query_interface(com::iid_iwbem_shutdown, reinterpret_cast<void**>(&shutdown)), com::s_ok);
    // All interfaces share one count: the fixture holds one reference and the two queries above
    // added one each, so this makes four. The releases below go down to 1, the fixture's own,
    // which its destructor gives up.
    EXPECT_EQ(provider->add_ref(), 4u);
    EXPECT_EQ(provider->release(), 3u);
    EXPECT_EQ(properties->get_property(0, nullptr, nullptr, nullptr, nullptr, nullptr), com::wbem_e_not_available);
    EXPECT_EQ(properties->put_property(0, nullptr, nullptr, nullptr, nullptr, nullptr), com::wbem_e_not_available);
    // Shutdown only reports success and drops no reference: the release after it still goes from 3
    // to 2.
    EXPECT_EQ(shutdown->shutdown(0, 0, nullptr), com::s_ok);
    EXPECT_EQ(properties->release(), 2u);
    EXPECT_EQ(shutdown->release(), 1u);
    recording_sink sink;
    // The operations not served take null arguments here, so they must answer without touching
    // them. The codes differ by operation and are part of what callers see.
    EXPECT_EQ(provider->open_namespace(nullptr, 0, nullptr, nullptr, nullptr), com::wbem_e_not_available);
    EXPECT_EQ(provider->get_object(nullptr, 0, nullptr, nullptr, nullptr), com::wbem_e_not_available);
    EXPECT_EQ(provider->put_class_async(nullptr, 0, nullptr, &sink), com::wbem_e_not_found);
    EXPECT_EQ(provider->create_class_enum_async(nullptr, 0, nullptr, &sink), com::wbem_e_not_found);
    EXPECT_EQ(provider->put_instance(nullptr, 0, nullptr, nullptr), com::wbem_e_not_available);
    EXPECT_EQ(provider->exec_query(nullptr, nullptr, 0, nullptr, nullptr), com::wbem_e_provider_not_capable);
    EXPECT_EQ(provider->exec_query_async(nullptr, nullptr, 0, nullptr, &sink), com::wbem_e_provider_not_capable);
    EXPECT_EQ(provider->exec_method_async(nullptr, nullptr, 0, nullptr, nullptr, &sink), com::wbem_e_not_available);
    // The refusals are returned only; the sink passed to the asynchronous ones gets no status.
    EXPECT_TRUE(sink.statuses.empty());
}

// Does without the fixture, whose own reference would keep the provider alive past the release
// checked here.
TEST(wbem_lifetime, the_last_release_unregisters_and_frees)
{
    counted_registrar registrar;
    auto* provider = new cl::wbem_provider;
    provider->registrar = &registrar;
    EXPECT_EQ(provider->add_ref(), 1u);
    // The count reaches zero and the provider deletes itself, so from here on only the registrar
    // may be looked at. It must have been told to unregister once and been released once.
    EXPECT_EQ(provider->release(), 0u);
    EXPECT_EQ(registrar.unregistered, 1);
    EXPECT_EQ(registrar.released, 1);
}

TEST_F(wbem, object_paths)
{
    provider->add_class(u"two_keys", {{u"a", 8 | cl::wbem_key_property}, {u"b", 19 | cl::wbem_key_property}});
    provider->add_class(u"no_key", {{u"first", 8}, {u"second", 8}});
    struct row {
        std::u16string path;
        bool ok;
        std::u16string class_name;
        std::vector<std::u16string> names, values;
    };
    const std::u16string perf = u"korvalune_perf_data";
    // Without a property name the value goes to the class's single key, or to the first property
    // if it has no key; two_keys has two, so "two_keys=x" is ambiguous and fails. A named property
    // need not be a key. Blanks around names and values are dropped, quoted text keeps its commas
    // and resolves its escapes, "@" gives an empty value, and the namespace prefix must match in
    // case.
    const row rows[] = {
        {u"korvalune_perf_data.port_num=2", true, perf, {u"port_num"}, {u"2"}},
        {u"korvalune_perf_data.port_name=\"a \\\"b\\\"\\t\"", true, perf, {u"port_name"}, {u"a \"b\"\t"}},
        {u"korvalune_perf_data.port_name='x,y'", true, perf, {u"port_name"}, {u"x,y"}},
        {u"korvalune_perf_data=@", true, perf, {u"port_num"}, {u""}},
        {u"korvalune_perf_data=7", true, perf, {u"port_num"}, {u"7"}},
        {u"tumo:korvalune_perf_data=7", true, perf, {u"port_num"}, {u"7"}},
        {u"Tumo:korvalune_perf_data=7", false, u"", {}, {}},
        {u" two_keys . a = x , b = 3 ", true, u"two_keys", {u"a", u"b"}, {u"x", u"3"}},
        {u"two_keys=x", false, u"two_keys", {}, {}},
        {u"no_key=v", true, u"no_key", {u"first"}, {u"v"}},
        {u"no_key.first=\"\"", true, u"no_key", {u"first"}, {u""}},
        {u"korvalune_perf_data", false, perf, {}, {}},
        {u"korvalune_perf_data.", false, perf, {}, {}},
        {u"korvalune_perf_data.port_num=2,", false, perf, {u"port_num"}, {u"2"}},
        {u"korvalune_perf_data.port_num=2 x", false, perf, {u"port_num"}, {u"2"}},
        {u"korvalune_perf_data=1 2", false, perf, {u"port_num"}, {}},
        {u"unknown.a=1", false, u"unknown", {}, {}},
        {u"=x", false, u"", {}, {}},
        {u"", false, u"", {}, {}},
    };
    for (const row& r : rows) {
        std::u16string class_name;
        std::vector<std::u16string> names, values;
        const std::string shown = recording_sink::narrow(r.path);
        // The outputs are compared on failure as well: they keep what was read before the error.
        // "port_num=2," leaves a complete pair, while "=1 2" leaves a name without a value, so a
        // caller must go by the result before using the lists.
        EXPECT_EQ(provider->parse_object_path(r.path, class_name, names, values), r.ok) << shown;
        EXPECT_EQ(class_name, r.class_name) << shown;
        EXPECT_EQ(names, r.names) << shown;
        EXPECT_EQ(values, r.values) << shown;
    }
}

}  // namespace
