// A scratch directory for a test: made fresh under /tmp, removed with
// everything in it when its owner goes. Tests that run inside the simulated
// appliance get the appliance's own /tmp.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace vos::test {

class TempDir {
public:
	// "/tmp/<prefix>.XXXXXX". A directory that cannot be made fails the test;
	// path() is then empty and nothing is removed.
	explicit TempDir(std::string_view prefix = "vos-test")
	{
		std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
		if (mkdtemp(tmpl.data()) != nullptr)
			path_ = tmpl;
		else
			ADD_FAILURE() << "cannot make " << tmpl << ": " << strerror(errno);
	}
	// Never follows a symbolic link out of the directory. What cannot be
	// removed (a mount left on it, for one) fails the test.
	~TempDir()
	{
		std::error_code ec;
		if (!path_.empty() && std::filesystem::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1))
			ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// The path of rel inside the directory.
	std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
	// Writes a file of this content at rel (its directory must exist) and
	// returns its path.
	std::string File(const std::string &rel, const std::string &content = "") const
	{
		std::string p = *this / rel;
		std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
		return p;
	}

private:
	std::string path_;
};

} // namespace vos::test
