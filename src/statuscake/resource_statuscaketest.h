// The statuscake_test resource type: its attribute table and its create,
// read, update and delete operations against the StatusCake API.
//
// Each attribute is one row of the table (resource_statuscaketest.cc): its
// declaration, the Test field it travels in, which records carry it and what
// read writes back. The schema and the three operations that move values are
// loops over the rows in table order; the contacts, node_locations and
// website_host rules are named hooks.
//
// Thread safety: the operations keep no state; each call uses its own view.
#pragma once

#include <string>
#include <vector>

#include "apiclient/tests.h"
#include "plugin/definition/definition.h"

namespace statuscake {

// The ResourceDefinition of statuscake_test (35 attributes), fresh per call.
ResourceDefinition resourceStatusCakeTest();

base::Status CreateTest(ResourceView& d, const Meta& meta);
base::Status ReadTest(ResourceView& d, const Meta& meta);
base::Status UpdateTest(ResourceView& d, const Meta& meta);
base::Status DeleteTest(ResourceView& d, const Meta& meta);

// The record for an update, built from the view's set values. Fails when the
// view holds a value of another type than an attribute declares.
base::Result<apiclient::Test> getStatusCakeTestInput(ResourceView& d);

// The elements of a set, in its listing order, as a list.
std::vector<std::string> castSetToSliceStrings(const std::vector<std::string>& elements);

}  // namespace statuscake
