# The recipes of "IN AN EVENT LOOP" in Workers.pod, run as the POD has
# them, in real event loops: Mojo::IOLoop through submit_p (with each
# reactor there is), IO::Async and AnyEvent watching fileno and calling
# step.  Each loop is skipped where its modules are missing.
use strict;
use warnings;
use lib 't/lib';
use Test::More;
use POSIX ();
use Time::HiRes qw(time);
use TestUtil qw(bounded file_guard fds slurp);
use ChildPerl qw(run_perl);
use ServiceTest qw(nothing_left);
use Brindlecove::ProcessPool::Workers;

file_guard(120);
my $W = 'Brindlecove::ProcessPool::Workers';

# The recipes: the verbatim paragraphs under each =head2 of the section.
my %recipe;
{
    my $pod = slurp('lib/Brindlecove/ProcessPool/Workers.pod');
    my ($section) = $pod =~ /^=head1 IN AN EVENT LOOP\n(.*?)^=head1 /ms or die 'no section in the POD';
    for my $part (split /^=head2 /m, $section) {
        my ($name, $body) = $part =~ /\A([^\n]+)\n(.*)\z/s or next;
        $recipe{$name} = join "\n", map { "$_\n" } grep { /\A[ \t]/ } split /\n\n+/, "\n$body";
    }
}

# Without Mojolicious, submit_p says what it needs, and the service goes on
# (first: the child's files stay open until the end).
{
    my $r = run_perl(code => <<'CODE');
BEGIN { unshift @INC, sub { die "Can't locate $_[1]\n" if $_[1] =~ m{^Mojo/}; return } }
use Brindlecove::ProcessPool::Workers;
my $w = Brindlecove::ProcessPool::Workers->new(workers => 1, handler => sub { $_[0] + 1 });
eval { $w->submit_p(1) };
print $@;
print 'then: ', $w->map(1), "\n";
$w->shutdown;
CODE
    like($r->{out}, qr/\Asubmit_p needs Mojolicious \(Mojo::Promise, Mojo::IOLoop\): Can't locate Mojo\/\S+ at .* line \d+\.\nthen: 2\n\z/,
        'submit_p without Mojolicious croaks, and nothing was submitted');
}

my $have_mojo = eval { require Mojo::IOLoop; require Mojo::Promise; require Mojo::Reactor::Poll; 1 };
my $have_ioa = eval { require IO::Async::Loop; require IO::Async::Timer::Countdown;
                      require IO::Async::Timer::Periodic; require Future; 1 };
my $have_ae = eval { require AnyEvent; 1 };
# the loops hold descriptors of their own (EV's epoll), made once
my $mojo_default = $have_mojo && ref Mojo::IOLoop->singleton->reactor;
my $ioa_loop = $have_ioa && IO::Async::Loop->new;
AnyEvent::detect() if $have_ae;
my $fds0 = fds();

# 5 ms a request, an error for every 7th
my $handler = sub { Time::HiRes::sleep(0.005); die "odd\n" if $_[0] % 7 == 0; $_[0] * 2 };
sub want { +{ map { $_ => ($_ % 7 ? $_ * 2 : "failed: odd\n") } @_ } }

# Each loop: the modules it needs, a way to make it current, its
# recipe's call, and a repeating 10 ms timer in it (returned: a guard
# whose end stops it; the tick stops it too by returning false).
my @loops = (
    map({
        my $reactor = $_;
        +{  name    => "Mojo::IOLoop ($reactor)", recipe => 'Mojo::IOLoop', mojo => 1,
            have    => $have_mojo && ($reactor eq 'Mojo::Reactor::Poll' || $reactor eq $mojo_default),
            setup   => sub { Mojo::IOLoop->singleton->reactor($reactor->new) if $reactor ne $mojo_default },
            run     => sub { main::replies_mojo(@_) },
            ticker  => sub {
                my ($tick) = @_;
                my $id;
                $id = Mojo::IOLoop->recurring(0.01 => sub { Mojo::IOLoop->remove($id) unless $tick->() });
                return;
            } };
    } 'Mojo::Reactor::EV', 'Mojo::Reactor::Poll'),
    {   name   => 'IO::Async', recipe => 'IO::Async', have => $have_ioa,
        run    => sub { main::replies_io_async($ioa_loop, @_) },
        ticker => sub {
            my ($tick) = @_;
            my $t;
            $t = IO::Async::Timer::Periodic->new(interval => 0.01,
                on_tick => sub { $ioa_loop->remove($t), undef $t unless $tick->() });
            $ioa_loop->add($t->start);
            return;
        } },
    {   name   => 'AnyEvent', recipe => 'AnyEvent', have => $have_ae,
        run    => sub { main::replies_anyevent(@_) },
        ticker => sub {
            my ($tick) = @_;
            my $t;
            $t = AE::timer(0.01, 0.01, sub { undef $t unless $tick->() });
            return;
        } },
);

my %compiled;    # a recipe two loops share (Mojo's reactors) is compiled once
for my $l (@loops) {
    SKIP: {
        skip "$l->{name}: its modules are not installed", 1 unless $l->{have};
        my $code = $recipe{ $l->{recipe} } or die "no recipe for $l->{name}";
        $compiled{ $l->{recipe} }++ or eval "$code; 1" or die "the $l->{name} recipe: $@";
        $l->{setup}->() if $l->{setup};
        my $w = $W->new(workers => 2, handler => $handler);
        my %pid0 = map { $_ => 1 } $w->pids;

        # the timer ticks while 200 jobs run; at its 5th tick a worker is
        # killed, its requests retried by the one that replaces it
        my ($ticks, $last, $worst) = (0, undef, 0);
        $l->{ticker}->(sub {
            my $now = time;
            $worst = $now - $last if defined $last && $now - $last > $worst;
            $last = $now;
            kill 'KILL', ($w->pids)[0] if ++$ticks == 5;
            return $w->pending > 0;
        });
        my $got = bounded(30, sub { $l->{run}->($w, 1 .. 200) });
        is_deeply($got, want(1 .. 200), "$l->{name}: every reply right");
        cmp_ok($w->stats->{restarts}, '>=', 1, "$l->{name}: the killed worker was replaced")
            and ok(scalar(grep { !$pid0{$_} } $w->pids), '  by a new process');
        # timing belongs to benchmarks: only a loop starved outright fails
        cmp_ok($worst, '<', 0.5, sprintf("$l->{name}: its timer kept ticking (%d ticks, worst gap %.0f ms)",
            $ticks, $worst * 1000));
        # and again on the same loop (for Mojo: start returns by itself again)
        $got = bounded(10, sub { $l->{run}->($w, 201 .. 230) });
        is_deeply($got, want(201 .. 230), "$l->{name}: a second round");

        if ($l->{mojo}) {
            # Mojo::IOLoop->reset (between tests, say) drops the watcher of
            # requests in flight: the next submit_p watches again, and both
            # are answered
            # (twice: the loop drops its own subscribers at a reset)
            for my $reset (1, 2) {
                my @got;
                $w->submit_p(1002)->then(sub { push @got, @_ });
                Mojo::IOLoop->reset;
                $w->submit_p(1003)->then(sub { push @got, @_ });
                bounded(10, sub { Mojo::IOLoop->start });
                is_deeply([ sort { $a <=> $b } @got ], [2004, 2006], "$l->{name}: answered after reset $reset of the loop");
            }

            # what the service still owes when it goes is rejected, and the
            # loop is left: start returns
            my @why;
            $w->submit_p($_)->catch(sub { push @why, $_[0] }) for 1 .. 5;
            undef $w;
            bounded(10, sub { Mojo::IOLoop->start });
            is_deeply(\@why, [ ('the service was shut down before answering') x 5 ],
                "$l->{name}: outstanding promises rejected when the service goes");
        } else {
            $w->shutdown;
        }
    }
}

nothing_left($fds0);
done_testing;
