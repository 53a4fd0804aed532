// kravncat verify: the walk and what it reports, apart from the command
// line, so that both output forms share one walk.
#pragma once
#include "catalog_walk.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kravncat
{

// What a verify run meets, in the order it meets it; the text and JSON
// forms are two implementations.  Each returns the exit status when it
// ends the run.
class VerifyReport
{
public:
    virtual ~VerifyReport() = default;
    virtual int unsupported_structure(int structure) = 0;
    virtual int no_catalog(const std::string &images, int err) = 0;
    virtual int no_client(const std::string &client) = 0;
    virtual int refused_client(const std::string &client) = 0;
    // `refused`: the library's name rules refused the client or image name.
    virtual void failure(const ImageEntry &img, int status, bool refused) = 0;
    virtual void unlisted(const std::string &dir, int err) = 0;
    virtual void summary(std::uint64_t clients, std::uint64_t images, std::uint64_t files,
                         std::uint64_t bytes, std::uint64_t failures, double seconds) = 0;
};

// Walks the named clients (all when none is named) and reports to
// `report`; returns the exit status.
int run_verify(VerifyReport &report, const std::vector<std::string> &named);

} // namespace kravncat
