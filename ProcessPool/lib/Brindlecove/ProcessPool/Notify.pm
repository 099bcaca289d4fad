package Brindlecove::ProcessPool::Notify;

use strict;
use warnings;

our $VERSION = '1.00';

# The functions are native: Brindlecove::ProcessPool's shared object
# registers them in this package when it loads.
use Brindlecove::ProcessPool ();

1;
__END__

=head1 NAME

Brindlecove::ProcessPool::Notify - one pollable descriptor over many

=head1 SYNOPSIS

    use Brindlecove::ProcessPool::Notify;

    my ($ep, $ev) = Brindlecove::ProcessPool::Notify::create();
    Brindlecove::ProcessPool::Notify::watch($ep, $rfd, 1) // die "watch: $!";
    Brindlecove::ProcessPool::Notify::wake($ev);    # $ep now readable
    Brindlecove::ProcessPool::Notify::drain($ev);   # and no longer

=head1 DESCRIPTION

What L<Brindlecove::ProcessPool::Workers> builds its C<fileno> on: an
epoll descriptor, readable (by select, poll or another epoll) whenever
one of the descriptors registered in it has an event pending, and an
eventfd registered in it that the caller raises and lowers.  Linux only.

=over

=item create()

Makes both, close-on-exec, and returns the epoll descriptor and the
eventfd; dies when either can't be made.  The caller closes them
(C<POSIX::close>).

=item watch($ep, $fd, $events)

What C<$fd> is watched for: 1 readable, 2 writable, 3 both, 0 no longer
watched (a descriptor not watched is no failure).  A descriptor is to be
removed before it is closed: the kernel forgets it only once no process
holds its open file any more.

=item wake($ev), drain($ev)

Raise and lower the eventfd.

=back

Each returns true, or undef with C<$!> set.

=head1 SEE ALSO

L<Brindlecove::ProcessPool::Workers/IN AN EVENT LOOP> (the service's
C<fileno>, built on these), L<Brindlecove::ProcessPool>, L<epoll(7)>,
L<eventfd(2)>.

=head1 AUTHOR

The Brindlecove::ProcessPool developers,
L<https://git.brindlecove.example/processpool>.  Bugs go to
L<https://git.brindlecove.example/processpool/issues>.

=head1 COPYRIGHT AND LICENSE

Copyright 2026 the Brindlecove::ProcessPool developers.

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl 5 itself (L<perlartistic>, L<perlgpl>).

=cut
