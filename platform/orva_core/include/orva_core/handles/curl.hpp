// orva_core/handles/curl.hpp: the owners of libcurl handles.
//   orva_core::CurlEasyPtr easy(curl_easy_init());
//   if (!easy) throw std::bad_alloc();
// Link libcurl where you include this header.
#pragma once

#include <curl/curl.h>

#include "orva_core/c_handle.hpp"

namespace orva_core {

using CurlEasyPtr = CHandle<CURL, curl_easy_cleanup>;
using CurlSharePtr = CHandle<CURLSH, curl_share_cleanup>;
using CurlMultiPtr = CHandle<CURLM, curl_multi_cleanup>;
using CurlSlistPtr = CHandle<curl_slist, curl_slist_free_all>;
using CurlUrlPtr = CHandle<CURLU, curl_url_cleanup>;
// Text that libcurl allocated for the caller (curl_url_get, curl_easy_escape, ...).
using CurlTextPtr = CHandle<char, curl_free>;

}  // namespace orva_core
