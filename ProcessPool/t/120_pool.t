# The pool object and its slot table: new's slot count and size guard,
# the state new leaves, slot indexes out of range, and _free.

use strict;
use warnings;
use Test::More;
use FindBin;
use lib "$FindBin::Bin/lib";
use ChildPerl qw(run_perl);
use TestUtil qw(croaked_with bounded);
use WorkerTest qw(@SLOT_FIELDS slot_fields);
use POSIX ();
use Config ();

use Brindlecove::ProcessPool;

my $CLASS = 'Brindlecove::ProcessPool';

{ package My::Derived; our @ISA = ('Brindlecove::ProcessPool'); }
{ package Unrelated; sub new { bless {}, shift } }

sub range_msg {
    my ($i, $n) = @_;
    return "slot index $i is out of range for a pool of $n slots";
}

# Every field of every slot, and the three lists, of a pool of n slots.
sub table_of {
    my ($pool, $n) = @_;
    return [ map { slot_fields($pool, $_) } 0 .. $n - 1 ];
}
sub zero_table { [ map { [ (0) x @SLOT_FIELDS ] } 1 .. $_[0] ] }

# ---------------------------------------------------------------------------
# new: the slot count as it is converted and narrowed to 32 bits, and the
# size guard on the result.  The count a pool got shows in the range
# error, which names it.

my $PANIC = 'panic: memory wrap';
# [ max as given, slots expected or 'panic' ]
my @new_cases = (
    [ 0,                   0 ],
    [ 1,                   1 ],
    [ 4,                   4 ],
    [ '3',                 3 ],
    [ 3.9,                 3 ],
    [ -0.5,                0 ],
    [ 2**32 + 3,           'panic' ],  # above 2**32 - 1: -1
    [ 2**32,               'panic' ],
    [ -2**32 + 2,          'panic' ],  # below -2**31: -2**31
    [ -1,                  'panic' ],
    [ -2**31,              'panic' ],
    [ 134217728,           'panic' ],
    [ 2**31 - 1,           'panic' ],
    [ 2**31,               'panic' ],  # narrowed: negative
    [ 2**32 - 1,           'panic' ],  # narrowed: -1
    [ 2**32 + 134217728,   'panic' ],
);

for my $case (@new_cases) {
    my ($max, $want) = @$case;
    my $pool = eval { $CLASS->new($max) };
    my $err = $@;
    if ($want eq 'panic') {
        like($err, croaked_with($PANIC), "new($max): memory-wrap panic");
        is($pool, undef, '... and no pool');
        next;
    }
    is($err, '', "new($max) makes a pool") or next;
    is(ref $pool, $CLASS, '... a pool object');
    is_deeply(table_of($pool, $want), zero_table($want), "... $want free slots, all fields 0");
    ok(!eval { $pool->pid($want); 1 }, "... index $want is outside it");
    like($@, croaked_with(range_msg($want, $want)), "... a pool of $want slots");
    $pool->_free;
}

# A fresh table is all free: no slot is listed.
{
    my $pool = $CLASS->new(4);
    is_deeply([ $pool->slots ], [], 'new(4): slots in list context is empty');
    is(scalar $pool->slots, 0, 'new(4): slots in scalar context is 0');
    is_deeply([ $pool->rfds, $pool->wfds, $pool->efds ], [], 'new(4): no descriptors listed');
    $pool->_free;
    $pool = $CLASS->new(0);
    is_deeply([ $pool->slots, $pool->rfds, $pool->wfds, $pool->efds ], [],
              'new(0): nothing listed');
    $pool->_free;
}

# ign is ignored: the object is always blessed into the pool class.
for my $case ([ 'the class', $CLASS ], [ 'a derived class', 'My::Derived' ],
              [ 'an unrelated class', 'Unrelated' ], [ 'undef', undef ],
              [ 'an object of an unrelated class', Unrelated->new ]) {
    my ($what, $ign) = @$case;
    my $pool = Brindlecove::ProcessPool::new($ign, 2);
    is(ref $pool, $CLASS, "new with ign $what blesses into $CLASS");
    $pool->_free;
}
{
    my $pool = My::Derived->new(2);
    is(ref $pool, $CLASS, 'My::Derived->new blesses into the pool class, not the derived one');
    $pool->_free;
}

# Pools are independent: their own record and table each.
{
    my @pools = map { $CLASS->new(3) } 1 .. 3;
    is(scalar(keys %{{ map { $$_ => 1 } @pools }}), 3, 'three pools, three records');
    $pools[1]->inc(2) for 1 .. 5;
    $pools[2]->inc(0);
    is_deeply([ map { [ map { $_->used(0), $_->used(2) } $_ ] } @pools ],
              [ [0, 0], [0, 5], [1, 0] ], 'a counter raised in one pool only');
    $pools[1]->_free;
    is_deeply([ $pools[0]->used(2), $pools[2]->used(0) ], [0, 1],
              'the other pools stay usable after one is freed');
    is_deeply([ $pools[2]->_free ], [], '_free returns an empty list');
    $pools[0]->_free;
}

# ---------------------------------------------------------------------------
# Slot indexes outside the table: refused with the index and the count,
# before anything is read, raised or started.  Indexes are narrowed to
# 32 bits like every integer argument.

# [ slots, index as given, index as reported ]
my @out_of_range = (
    [ 0, 0,              0 ],
    [ 0, -1,             -1 ],
    [ 4, 4,              4 ],
    [ 4, 5,              5 ],
    [ 4, -1,             -1 ],
    [ 4, 2**31 - 1,      2**31 - 1 ],
    [ 4, -2**31,         -2**31 ],
    [ 4, 2**31,          -2**31 ],
    [ 4, 2**32 - 1,      -1 ],
    [ 4, 2**32 + 4,      -1 ],
    [ 4, 3000000000,     -1294967296 ],
    [ 4, '7',            7 ],
);
# [ method, arguments after the index ]
my @indexed = ((map { [ $_ => [] ] } @SLOT_FIELDS),
               [ inc => [] ], [ stop => [] ], [ start_long => [ sub { POSIX::_exit(0) } ] ]);

for my $case (@out_of_range) {
    my ($n, $i, $shown) = @$case;
    my $pool = $CLASS->new($n);
    for my $m (@indexed) {
        my ($name, $rest) = @$m;
        my $ok = eval { bounded(10, sub { $pool->$name($i, @$rest) }); 1 };
        like($ok ? '' : $@, croaked_with(range_msg($shown, $n)), "$name($i) in a pool of $n");
    }
    is_deeply(table_of($pool, $n), zero_table($n), "pool of $n untouched after index $i");
    $pool->_free;
}
is(waitpid(-1, POSIX::WNOHANG()), -1, 'no worker was started for an index out of range');

# Indexes in range, given in other forms, reach the slot they narrow to.
{
    my $pool = $CLASS->new(4);
    $pool->inc($_) for 1.9, '2', 3.7, '3.2';
    is_deeply([ map { $pool->used($_) } 0 .. 3 ], [0, 1, 1, 2],
              'inc(1.9) raises slot 1, "2" slot 2, 3.7 and "3.2" slot 3');
    is_deeply([ $pool->stop('0') ], [], 'stop("0") is slot 0, a free slot');
    $pool->_free;
}

# ---------------------------------------------------------------------------
# _free releases the memory only: a worker in the pool keeps running and
# its pipes stay open in the parent.

{
    my $pool = $CLASS->new(2);
    $pool->start_long(1, sub { select undef, undef, undef, 30; POSIX::_exit(0) });
    my ($pid, @fds) = map { $pool->$_(1) } qw(pid wfd rfd efd);
    $pool->_free;
    ok(kill(0, $pid), '_free leaves the worker running');
    ok(!grep({ !defined POSIX::close(POSIX::dup($_) // -1) } @fds),
       '... and its three parent-side descriptors open');

    kill 'KILL', $pid;
    is(bounded(10, sub { waitpid($pid, 0) }), $pid, 'the worker reaped by hand');
    POSIX::close($_) for @fds;
}

# ---------------------------------------------------------------------------
# The largest pool: 134217727 slots, a 4 GiB table.  The table is
# allocated already zeroed, so making the pool touches none of it; a
# separate fill would take seconds and make the whole table resident.

my $BIG_CHILD = <<'PERL';
use strict;
use warnings;
use Time::HiRes qw(time);
use TestUtil qw(status_kb);
use Brindlecove::ProcessPool;
sub rss_kb { status_kb('VmRSS') // 0 }
my $max = 134217727;
my ($rss0, $t0) = (rss_kb(), time);
my $pool = Brindlecove::ProcessPool->new($max);
my ($rss1, $t1) = (rss_kb(), time);
my $last = $max - 1;
my @r = ($pool->pid($last), $pool->used($last));
$pool->inc($last);
push @r, $pool->used($last);
eval { $pool->pid($max) };
(my $err = $@) =~ s/ at .*//s;
$pool->_free;
printf "%.3f %d %s\n%s\n", $t1 - $t0, $rss1 - $rss0, "@r", $err;
PERL

# The allocator hands the table over zeroed and untouched, except where it
# fills every block itself: valgrind's calloc, and that of a perl built
# with PERL_TRACK_MEMPOOL (DEBUGGING perls: a malloc and a fill, many
# seconds for 4 GiB).  There residency says nothing about the module.
my $ALLOC_FILLS = $ENV{PROCPOOL_VALGRIND}
    || grep { $_ eq 'PERL_TRACK_MEMPOOL' } Config::bincompat_options();

{
    my $run = run_perl(code => $BIG_CHILD, $ALLOC_FILLS ? (timeout => 300) : ());
    SKIP: {
        skip 'this machine refuses a 4 GiB allocation', 4
            if $run->{err} =~ /Out of memory/;
        is($run->{status}, 0, 'new(134217727) in a child') or diag($run->{err});
        my ($figures, $err) = split /\n/, $run->{out};
        my ($secs, $rss_kb, @values) = split ' ', $figures // '';
        note(sprintf 'new(134217727): %.3f s, resident memory grew by %d KiB', $secs // 0, $rss_kb // 0);
        is("@values", '0 0 1', '... its last slot is free, and inc raises it');
        is($err, range_msg(134217727, 134217727), '... and index 134217727 is outside it');
        if ($ALLOC_FILLS) {
            pass('... residency not measured: the allocator fills the table');
        } else {
            cmp_ok($rss_kb // 1e9, '<', 64 * 1024, '... without making the table resident');
        }
    }
}

done_testing;
