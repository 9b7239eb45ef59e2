// config_object.h: the program's own type library, the class object of the
// configuration object and its registration with COM for the run.
#pragma once

#include "demon/automation/config_dispatch.h"
#include "demon/automation/dispatch_object.h"

namespace demon {

// The program's type library (TYPELIB resource 1 of its own file), with a
// reference for the caller; null when it cannot be loaded (tried again at
// the next call). The first one loaded stays cached for the run.
com::itype_lib* load_own_type_library();

// Made at start-up and revoked at shutdown: the configuration object in the
// class object, published as a local server under the class id
// iid_ikezconfig. Failures are not reported.
void register_config_object();
void revoke_config_object();

cl::class_factory<config_dispatch>& config_class_object();

// Gives a new automation object its type library and type information for
// the interface (none when the library lacks it) and makes its interface
// id valid; with add_reference it leaves with one reference for the caller.
template <class Object>
void typed_setup(Object* object, const com::guid& interface, bool add_reference = true)
{
    object->type_library = config_class_object().type_library;
    object->type_info_guid = interface;
    if (object->type_library &&
        com::failed(object->type_library->get_type_info_of_guid(interface, &object->type_information)))
        object->type_information = nullptr;
    object->interface_id = interface;
    object->interface_id_valid = true;
    if (add_reference) object->add_ref();
}

}  // namespace demon
