use strict;
use warnings;
use Test::More;

use_ok('Brindlecove::ProcessPool');
is($Brindlecove::ProcessPool::VERSION, '1.00', 'version');
my @names = qw(new _free slots stop start_long inc wfd used pid efd rfd
               rfds efds wfds writefd readfd encode_kv decode_kv);
for my $name (@names) {
    ok(defined &{"Brindlecove::ProcessPool::$name"}, "$name registered");
    is(prototype("Brindlecove::ProcessPool::$name"), undef, "$name has no prototype");
}
# the frame functions live in a package of their own: the pool's stays
# these 18 (and XSLoader's bootstrap)
no strict 'refs';
is_deeply([sort grep { defined &{"Brindlecove::ProcessPool::$_"} } keys %Brindlecove::ProcessPool::],
          [sort @names, 'bootstrap'], 'nothing else registered in Brindlecove::ProcessPool');

use_ok('Brindlecove::ProcessPool::Frame');
for my $name (qw(pack_requests pack_payload pack_replies cut count unpack_items split_items)) {
    ok(defined &{"Brindlecove::ProcessPool::Frame::$name"}, "Frame::$name registered");
    is(prototype("Brindlecove::ProcessPool::Frame::$name"), undef, "Frame::$name has no prototype");
}

use_ok('Brindlecove::ProcessPool::Notify');
for my $name (qw(create watch wake drain)) {
    ok(defined &{"Brindlecove::ProcessPool::Notify::$name"}, "Notify::$name registered");
    is(prototype("Brindlecove::ProcessPool::Notify::$name"), undef, "Notify::$name has no prototype");
}
done_testing;
